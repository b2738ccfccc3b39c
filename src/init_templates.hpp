// The init command: writes deployment and integration templates into a
// folder. It never replaces a file: when any target file exists already,
// nothing is written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "tarvik/expected.hpp"

namespace tarvik {

namespace templates {
extern const std::string_view kDockerfile, kDockerCompose, kNginxConf, kDockerignore, kDeployment, kService,
    kConfigmap, kRailway, kFly, kMainPy, kRequirements, kAppJs, kPackageJson;
}

struct TemplateFile {
  std::string name;
  std::string content;  // with the file's final line ends
};

struct TemplateSet {
  std::vector<TemplateFile> files;  // in writing order
  std::string success_message;      // with "{}" for the output folder
};

// The files of a kind (matched after Unicode lower-casing; "k8s" is
// "kubernetes") with the project name applied; an error for unknown kinds.
Result<TemplateSet> template_set(std::string_view kind, const std::optional<std::string>& name);

// Writes the set into `output` (created with its parents). Fails before
// writing anything when a target file exists.
Result<void> write_templates(const TemplateSet& set, const std::string& output);

// The init handler: "✅ ... template generated in OUTPUT" on success; on
// failure "❌ Template generation failed: ..." on standard error, status 1.
Result<void> run_init(const cli::Init& command);

// LF line ends to CR LF.
std::string to_crlf(std::string_view text);

}  // namespace tarvik
