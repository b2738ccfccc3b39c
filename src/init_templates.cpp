/*
 * Turns a template kind and an optional project name into a set of files, then writes that set
 * into a folder. run_init drives both halves: template_set picks the built-in texts, puts the name
 * in and converts line ends, and write_templates stores the finished bytes unchanged. Errors
 * travel as values up to run_init, which prints them and turns them into an exit status. All
 * content is built in memory before the folder is touched, so an unknown kind leaves no trace on
 * disk.
 */
#include "init_templates.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "entry.hpp"
#include "util/text.hpp"

namespace tarvik {

namespace fs = std::filesystem;

// Adds a CR before each newline without looking at what precedes it, so the input must use bare
// LF: "a\nb" grows from 3 to 4 bytes, while an existing CR LF would gain a second CR.
std::string to_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

namespace {

TemplateFile crlf(std::string name, std::string_view text) { return {std::move(name), to_crlf(text)}; }

// Only the compose file takes the project name: with "shop", "tarvik-ai" becomes "shop-tarvik";
// without a name the text stays as it is.
std::vector<TemplateFile> docker_files(const std::optional<std::string>& name) {
  std::string compose(templates::kDockerCompose);
  if (name) compose = util::replace_all(compose, "tarvik-ai", *name + "-tarvik");
  return {crlf("Dockerfile", templates::kDockerfile), crlf("docker-compose.yml", compose),
          crlf("nginx.conf", templates::kNginxConf),
          // .dockerignore keeps LF line ends.
          {".dockerignore", std::string(templates::kDockerignore)}};
}

// A missing name falls back to "tarvik", so the replacements put back the same text. The label and
// the claim name must change alike in each file handled here, or the resources would stop
// referring to one another: "shop" gives "app: shop" and "shop-models-pvc".
std::vector<TemplateFile> kubernetes_files(const std::optional<std::string>& given) {
  const std::string name = given.value_or("tarvik");
  std::string deployment(templates::kDeployment);
  deployment = util::replace_all(deployment, "tarvik-deployment", name + "-deployment");
  deployment = util::replace_all(deployment, "app: tarvik", "app: " + name);
  deployment = util::replace_all(deployment, "tarvik-models-pvc", name + "-models-pvc");
  std::string service(templates::kService);
  service = util::replace_all(service, "tarvik-service", name + "-service");
  service = util::replace_all(service, "app: tarvik", "app: " + name);
  std::string configmap(templates::kConfigmap);
  configmap = util::replace_all(configmap, "tarvik-config", name + "-config");
  configmap = util::replace_all(configmap, "tarvik-models-pvc", name + "-models-pvc");
  configmap = util::replace_all(configmap, "app: tarvik", "app: " + name);
  return {crlf("deployment.yaml", deployment), crlf("service.yaml", service), crlf("configmap.yaml", configmap)};
}

}  // namespace

Result<TemplateSet> template_set(std::string_view kind, const std::optional<std::string>& name) {
  const std::string lower = util::to_lower_unicode(kind);
  TemplateSet set;
  if (lower == "docker") {
    set.files = docker_files(name);
    set.success_message = "✅ Docker template generated in {}";
  } else if (lower == "kubernetes" || lower == "k8s") {
    set.files = kubernetes_files(name);
    set.success_message = "✅ Kubernetes template generated in {}";
  } else if (lower == "railway") {
    set.files = {crlf("railway.toml", templates::kRailway), crlf("Dockerfile", templates::kDockerfile)};
    set.success_message = "✅ Railway template generated in {}";
  } else if (lower == "fly") {
    std::string fly(templates::kFly);
    if (name) fly = util::replace_all(fly, "tarvik-ai", *name + "-ai");
    set.files = {crlf("fly.toml", fly), crlf("Dockerfile", templates::kDockerfile)};
    set.success_message = "✅ Fly.io template generated in {}";
  } else if (lower == "fastapi") {
    set.files = {crlf("main.py", templates::kMainPy), crlf("requirements.txt", templates::kRequirements)};
    set.success_message = "✅ FastAPI template generated in {}";
  } else if (lower == "express") {
    std::string package(templates::kPackageJson);
    if (name) package = util::replace_all(package, "tarvik-express-integration", *name + "-tarvik-integration");
    set.files = {crlf("app.js", templates::kAppJs), crlf("package.json", package)};
    set.success_message = "✅ Express.js template generated in {}";
  } else {
    return unexpected(Error(fmt::format(
        "Unknown template type: {}. Available: docker, kubernetes, railway, fly, fastapi, express", kind)));
  }
  return set;
}

namespace {
std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }
}  // namespace

Result<void> write_templates(const TemplateSet& set, const std::string& output) {
  std::error_code ec;
  const fs::path folder(output);
  fs::create_directories(folder, ec);
  if (ec) return unexpected(Error(os_error(ec.value())));
  if (!fs::is_directory(folder, ec)) return unexpected(Error(os_error(ENOTDIR)));
  // Nothing is replaced: refuse before the first write when any target
  // exists (also as a dangling link).
  for (const auto& file : set.files) {
    fs::path target = folder / file.name;
    // symlink_status looks at the link itself, not at its target. A missing file may show as an
    // error code or as the type not_found, and both mean that the name is free.
    auto status = fs::symlink_status(target, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return unexpected(Error(os_error(ec.value())));
    if (!ec && status.type() != fs::file_type::not_found) {
      return unexpected(Error(fmt::format("{} already exists; refusing to overwrite it", target.string())));
    }
  }
  for (const auto& file : set.files) {
    fs::path target = folder / file.name;
    // O_EXCL: a file that appeared meanwhile is not replaced either.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) {
        return unexpected(Error(fmt::format("{} already exists; refusing to overwrite it", target.string())));
      }
      return unexpected(Error(os_error(errno)));
    }
    // A file that cannot be written whole is removed (this call created
    // it), so a retry is not refused by what it left.
    auto fail = [&](int err) {
      ::unlink(target.c_str());
      return unexpected(Error(os_error(err)));
    };
    // write may take only part of the data. If the first call stores 4096 of 5000 bytes, the next
    // one starts at offset 4096 with 904 left.
    std::size_t done = 0;
    while (done < file.content.size()) {
      ssize_t n = ::write(fd, file.content.data() + done, file.content.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved first, because close and unlink may overwrite errno.
        int err = errno;
        ::close(fd);
        return fail(err);
      }
      done += static_cast<std::size_t>(n);
    }
    // close can still report a failed write, so the file counts as written only after it succeeds.
    if (::close(fd) != 0) return fail(errno);
  }
  return {};
}

Result<void> run_init(const cli::Init& command) {
  auto set = template_set(command.template_kind, command.name);
  // An error from template_set is passed on as it is, and nothing is written.
  Result<void> written = set ? write_templates(*set, command.output) : Result<void>(unexpected(set.error()));
  if (!written) {
    std::string line = "❌ Template generation failed: " + written.error().message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return unexpected(ProcessExit{1});
  }
  // The message is chosen at run time, so it needs vformat instead of a compile-time checked
  // format string.
  std::cout << fmt::vformat(set->success_message, fmt::make_format_args(command.output)) << "\n" << std::flush;
  return {};
}

}  // namespace tarvik
