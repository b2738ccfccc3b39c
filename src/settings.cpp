/*
 * Turns environment texts into checked settings for the warm-up and for HTTP security, and decides
 * whether a listen address may go without an API key. The reading functions refuse values that are
 * not valid Unicode, then hand optional views to judging functions that do not touch the
 * environment themselves. An absent optional means the variable is unset, which differs from a set
 * but blank one. Failures come back as error results.
 */
#include "settings.hpp"

#include "origin.hpp"
#include "util/text.hpp"

namespace tarvik {

Result<WarmupSettings> parse_warmup_settings(std::optional<std::string_view> warmup,
                                             std::optional<std::string_view> model) {
  WarmupSettings out;
  // Unset means off, but a blank text is refused: it trims to nothing and matches none of the four
  // accepted words.
  if (!warmup) return out;
  std::string_view flag = util::trim_unicode(*warmup);
  // Off returns before the model is looked at, so a blank model name is no error then.
  if (flag == "0" || util::equals_ascii_ci(flag, "false")) return out;
  if (!(flag == "1" || util::equals_ascii_ci(flag, "true"))) {
    return unexpected(Error("TARVIK_WARMUP must be 0, 1, false or true"));
  }
  out.enabled = true;
  if (!model) return out;
  std::string_view name = util::trim_unicode(*model);
  if (name.empty()) return unexpected(Error("TARVIK_WARMUP_MODEL must be a nonempty model name"));
  out.model = std::string(name);
  return out;
}

Result<WarmupSettings> read_warmup_settings() {
  auto flag = util::read_env("TARVIK_WARMUP");
  if (flag.state == util::EnvValue::State::NotUnicode) {
    return unexpected(Error("TARVIK_WARMUP must be valid Unicode"));
  }
  // The view refers to text held by `flag`, which must outlive both parse calls.
  std::optional<std::string_view> flag_value;
  if (flag.is_set()) flag_value = flag.value;
  // This first pass judges the switch alone, so a bad flag is reported before the model variable
  // is read.
  auto first = TARVIK_TRY(parse_warmup_settings(flag_value, std::nullopt));
  if (!first.enabled) return first;
  auto model = util::read_env("TARVIK_WARMUP_MODEL");
  if (model.state == util::EnvValue::State::NotUnicode) {
    return unexpected(Error("TARVIK_WARMUP_MODEL must be valid Unicode"));
  }
  std::optional<std::string_view> model_value;
  if (model.is_set()) model_value = model.value;
  return parse_warmup_settings(flag_value, model_value);
}

namespace {
// Accepts bytes 0x21 to 0x7E, which leaves out space and DEL. The key is not trimmed, so one
// trailing newline refuses it. `unsigned char` keeps bytes from 0x80 up positive, so the upper
// bound catches them.
bool key_acceptable(std::string_view key) {
  if (key.size() < 16) return false;
  for (unsigned char c : key) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}
}  // namespace

Result<SecuritySettings> security_settings_from(std::optional<std::string_view> api_key,
                                                std::optional<std::string_view> allowed_origins) {
  SecuritySettings out;
  if (api_key) out.api_key = std::string(*api_key);
  std::vector<std::string_view> pieces;
  if (allowed_origins) {
    std::string_view rest = *allowed_origins;
    // Blank pieces are dropped: "a, ,b," gives "a" and "b". Without a further comma, `substr`
    // takes the whole rest and the loop ends.
    while (true) {
      std::size_t comma = rest.find(',');
      std::string_view piece = util::trim_unicode(rest.substr(0, comma));
      if (!piece.empty()) pieces.push_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (out.api_key && !key_acceptable(*out.api_key)) {
    return unexpected(Error("TARVIK_API_KEY must contain at least 16 printable ASCII characters without spaces"));
  }
  for (std::string_view piece : pieces) {
    auto origin = parse_origin(piece);
    if (!origin) return unexpected(Error("TARVIK_ALLOWED_ORIGINS must contain HTTP(S) origins"));
    // Only trailing slashes are forgiven. Any other difference from the serialised form is an
    // error.
    std::string_view written = piece;
    while (!written.empty() && written.back() == '/') written.remove_suffix(1);
    if ((origin->scheme != "http" && origin->scheme != "https") || written != origin->serialized) {
      return unexpected(
          Error("TARVIK_ALLOWED_ORIGINS must contain exact HTTP(S) origins, without paths or wildcards"));
    }
    out.allowed_origins.emplace_back(written);
  }
  return out;
}

Result<SecuritySettings> parse_security_settings() {
  auto key = util::read_env("TARVIK_API_KEY");
  if (key.state == util::EnvValue::State::NotUnicode) return unexpected(Error("TARVIK_API_KEY must be valid Unicode"));
  auto origins = util::read_env("TARVIK_ALLOWED_ORIGINS");
  if (origins.state == util::EnvValue::State::NotUnicode) {
    return unexpected(Error("TARVIK_ALLOWED_ORIGINS must be valid Unicode"));
  }
  // These views refer to `key` and `origins`; the result owns copies, so it may outlive both.
  std::optional<std::string_view> k, o;
  if (key.is_set()) k = key.value;
  if (origins.is_set()) o = origins.value;
  return security_settings_from(k, o);
}

bool is_loopback(const boost::asio::ip::address& address) {
  // The family test comes first because `to_v4` throws on an IPv6 address. The unspecified IPv4
  // address starts with byte 0, so it needs a key.
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

Result<void> check_bind_requires_key(const std::optional<std::string>& api_key,
                                     const boost::asio::ip::tcp::endpoint& address) {
  if (!is_loopback(address.address()) && !api_key) {
    return unexpected(
        Error("Non-loopback binds require TARVIK_API_KEY; use 127.0.0.1 for local unauthenticated access"));
  }
  return {};
}

}  // namespace tarvik
