/*
 * Runs template cases through both engines and reports each difference as a test failure.
 * expect_same first collects the reference outcomes, which render_reference gets by passing JSON
 * through temporary files to a Python process, then renders each case with render_ours and
 * compares by position. Both sides receive the same context and the same fixed time, so neither
 * can cause a difference by itself.
 */
#include "reference_support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace refcheck {

using tarvikjinja::TemplateArray;
using tarvikjinja::TemplateMap;
using tarvikjinja::TemplateValue;

// Recurses through arrays, and through context_from_json for objects. Integers must fit in 64
// signed bits; kinds without a case become null.
TemplateValue value_from_json(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string: return TemplateValue(j.get<std::string>());
    case nlohmann::json::value_t::boolean: return TemplateValue(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return TemplateValue(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_float: return TemplateValue(j.get<double>());
    case nlohmann::json::value_t::array: {
      TemplateArray a;
      for (const auto& e : j) a.push_back(value_from_json(e));
      return TemplateValue(std::move(a));
    }
    case nlohmann::json::value_t::object: return TemplateValue(context_from_json(j));
    default: return TemplateValue::null();
  }
}

// j must be an object, or null for an empty map. Entries go in by sorted key, the order in which
// dump() also writes them for the reference.
TemplateMap context_from_json(const nlohmann::json& j) {
  TemplateMap m;
  for (auto it = j.begin(); it != j.end(); ++it) m.insert(it.key(), value_from_json(it.value()));
  return m;
}

// Parse and render errors both become a failed outcome; the prefix tells them apart in the report.
Outcome render_ours(const Case& c) {
  auto nodes = tarvikjinja::parse_template(c.template_text);
  if (!nodes) return {false, {}, "parse: " + nodes.error()};
  tarvikjinja::RenderOptions opts;
  opts.now = [] { return kNow; };
  auto out = tarvikjinja::render_template(*nodes, context_from_json(c.context), opts);
  if (!out) return {false, {}, "render: " + out.error()};
  return {true, *out, {}};
}

std::optional<std::vector<Outcome>> render_reference(const std::vector<Case>& cases) {
  nlohmann::json in;
  in["now"] = kNow;
  // Set explicitly so that an empty case list is still sent as an array.
  in["cases"] = nlohmann::json::array();
  for (const auto& c : cases) in["cases"].push_back({{"template", c.template_text}, {"context", c.context}});
  const auto dir = std::filesystem::temp_directory_path();
  // The process id separates test programs running at once, since an unseeded rand repeats its
  // sequence in each; the random part separates calls within one process.
  const std::string stem = "tarvikjinja-ref-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand());
  const auto in_path = dir / (stem + ".in.json");
  const auto out_path = dir / (stem + ".out.json");
  {
    // The inner scope closes the file, so all of it is written before Python reads it.
    std::ofstream f(in_path, std::ios::binary);
    f << in.dump();
  }
  const std::string script = std::string(TARVIK_SOURCE_DIR) + "/tarvikjinja/tests/reference_render.py";
  const std::string cmd = "/usr/bin/python3 '" + script + "' < '" + in_path.string() + "' > '" + out_path.string() + "'";
  const int rc = std::system(cmd.c_str());
  std::filesystem::remove(in_path);
  if (rc != 0) {
    // The shell creates the output file before Python starts, so it can exist even after a failed
    // run.
    std::filesystem::remove(out_path);
    ADD_FAILURE() << "the reference renderer did not run (exit " << rc
                  << "); python3-jinja2 is installed by scripts/install-deps.sh";
    return std::nullopt;
  }
  std::ifstream f(out_path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::filesystem::remove(out_path);
  const auto j = nlohmann::json::parse(ss.str());
  std::vector<Outcome> out;
  for (const auto& r : j) {
    Outcome o;
    o.ok = r.at("ok").get<bool>();
    if (o.ok) o.text = r.at("text").get<std::string>();
    else o.error = r.at("error").get<std::string>();
    out.push_back(std::move(o));
  }
  // expect_same indexes the answers by case number, so the counts must agree.
  if (out.size() != cases.size()) {
    ADD_FAILURE() << "the reference answered " << out.size() << " of " << cases.size() << " cases";
    return std::nullopt;
  }
  return out;
}

void expect_same(const std::vector<Case>& cases) {
  const auto ref = render_reference(cases);
  // render_reference has already recorded the failure.
  if (!ref) return;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Outcome ours = render_ours(cases[i]);
    const Outcome& want = (*ref)[i];
    // Two failures count as a match whatever their messages say; texts are compared only when both
    // succeeded.
    if (ours.ok != want.ok || (ours.ok && ours.text != want.text)) {
      // ADD_FAILURE does not stop the loop, so one run lists all mismatches. Dumping the texts as
      // JSON makes line ends and tabs visible.
      ADD_FAILURE() << "case " << cases[i].label << "\n--- template:\n"
                    << cases[i].template_text << "\n--- context: " << cases[i].context.dump()
                    << "\n--- reference: " << (want.ok ? "text " + nlohmann::json(want.text).dump() : want.error)
                    << "\n--- ours:      " << (ours.ok ? "text " + nlohmann::json(ours.text).dump() : ours.error);
    }
  }
}

}  // namespace refcheck
