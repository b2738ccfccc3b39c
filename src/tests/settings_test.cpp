/*
 * These table-driven cases check how configuration text becomes warmup, security and bind-address
 * settings. The functions take their text as arguments, so no case here touches the process
 * environment, and an absent value (nullopt) is kept apart from an empty one because the two can
 * give different results. A refused value comes back as an error result, and for most functions
 * the exact message is compared, so rewording a message means editing these tables too.
 */
#include <gtest/gtest.h>

#include "serve.hpp"
#include "settings.hpp"

namespace {

using namespace tarvik;
namespace ip = boost::asio::ip;

TEST(WarmupSettings, SwitchAndModelTable) {
  struct Case {
    std::optional<std::string> warmup, model;
    std::optional<WarmupSettings> expect;  // nullopt: the error below
    const char* error;
  };
  const char* kFlag = "TARVIK_WARMUP must be 0, 1, false or true";
  const char* kModel = "TARVIK_WARMUP_MODEL must be a nonempty model name";
  // The model text matters only when the switch is on: "0" with a blank model is accepted and
  // gives no model, while "1" with an empty one is refused. An absent model is fine either way.
  // Outer whitespace is trimmed, including Unicode spaces such as U+3000, but inner spaces stay,
  // so "my model" survives and "tru e" is refused.
  const Case cases[] = {
      {std::nullopt, "  ", WarmupSettings{false, std::nullopt}, nullptr},
      {"0", " ", WarmupSettings{false, std::nullopt}, nullptr},
      {" FaLsE\t", "", WarmupSettings{false, std::nullopt}, nullptr},
      {"\u3000false\u2003", std::nullopt, WarmupSettings{false, std::nullopt}, nullptr},
      {"1", std::nullopt, WarmupSettings{true, std::nullopt}, nullptr},
      {" TRUE ", " m1 ", WarmupSettings{true, "m1"}, nullptr},
      {"true", "\u00a0my model\u00a0", WarmupSettings{true, "my model"}, nullptr},
      {"true", "   ", std::nullopt, kModel},
      {"1", "", std::nullopt, kModel},
      {"yes", "m", std::nullopt, kFlag},
      {"2", std::nullopt, std::nullopt, kFlag},
      {"on", std::nullopt, std::nullopt, kFlag},
      {"", std::nullopt, std::nullopt, kFlag},
      {"  ", std::nullopt, std::nullopt, kFlag},
      {"tru e", std::nullopt, std::nullopt, kFlag},
  };
  for (const auto& c : cases) {
    // The views point into strings owned by the table, which outlives the call. An absent entry
    // stays nullopt, so the parser can tell unset from empty.
    std::optional<std::string_view> w, m;
    if (c.warmup) w = *c.warmup;
    if (c.model) m = *c.model;
    auto r = parse_warmup_settings(w, m);
    SCOPED_TRACE(c.warmup.value_or("<unset>"));
    if (c.expect) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.expect);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      // The message must be complete by itself, with no underlying cause attached.
      EXPECT_TRUE(r.error().causes().empty());
    }
  }
}

TEST(SecuritySettings, ApiKeyRules) {
  const char* kError = "TARVIK_API_KEY must contain at least 16 printable ASCII characters without spaces";
  struct Case {
    std::string key;
    bool ok;
  };
  // Rows with a forbidden character are longer than 16 bytes, so the character and not the length
  // gets them refused. The key with a leading space would still have 18 characters after trimming,
  // which shows that no trimming takes place.
  const Case cases[] = {
      {"abcdefghijklmn5", false},        // 15
      {"abcdefghijklmno6", true},        // 16 letters and digits
      {"!\"#$%&'()*+,-./~", true},       // punctuation is printable
      {"abcdefghij klmnopqrs", false},   // space
      {"abcdefghij\tklmnopqrs", false},  // tab
      {"abcdefghijklmnopqrsé", false},   // non-ASCII
      {" abcdefghijklmnopqr", false},    // keys are not trimmed
      {"abcdefghijklmnopqr\x7f", false},
      {"", false},                       // set but empty is not "no key"
  };
  for (const auto& c : cases) {
    auto r = security_settings_from(c.key, std::nullopt);
    EXPECT_EQ(r.has_value(), c.ok) << c.key;
    if (c.ok) {
      EXPECT_EQ(r->api_key, c.key);
    } else if (!r) {
      EXPECT_EQ(r.error().message(), kError);
    }
  }
  auto none = security_settings_from(std::nullopt, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->api_key);
  EXPECT_TRUE(none->allowed_origins.empty());
}

TEST(SecuritySettings, OriginListSplittingAndOrder) {
  // Passing no key leaves the origin list as the only input that can fail.
  auto list = [](std::string_view v) { return security_settings_from(std::nullopt, v); };
  EXPECT_TRUE(list("")->allowed_origins.empty());
  EXPECT_TRUE(list(" , ,,\u2003, ")->allowed_origins.empty());
  EXPECT_EQ(list("http://127.0.0.1:3000, https://192.168.1.5")->allowed_origins,
            (std::vector<std::string>{"http://127.0.0.1:3000", "https://192.168.1.5"}));
  EXPECT_EQ(list("https://[::1]:8443,http://a.test/,https://[::1]:8443")->allowed_origins,
            (std::vector<std::string>{"https://[::1]:8443", "http://a.test", "https://[::1]:8443"}));
  // The first bad piece decides, also after good ones.
  EXPECT_EQ(list("http://a.test,*,ftp://b").error().message(), "TARVIK_ALLOWED_ORIGINS must contain HTTP(S) origins");
  // An invalid key is reported before any origin.
  EXPECT_EQ(security_settings_from("short", "*").error().message(),
            "TARVIK_API_KEY must contain at least 16 printable ASCII characters without spaces");
}

TEST(BindAddress, LoopbackRuleTable) {
  const char* kError = "Non-loopback binds require TARVIK_API_KEY; use 127.0.0.1 for local unauthenticated access";
  struct Case {
    const char* address;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true}, {"127.8.9.10", true}, {"127.255.255.255", true}, {"::1", true},
      {"0.0.0.0", false},  {"::", false},        {"192.168.1.5", false},    {"::ffff:127.0.0.1", false},
      {"128.0.0.1", false}, {"::2", false},
  };
  for (const auto& c : cases) {
    ip::tcp::endpoint ep(ip::make_address(c.address), 8080);
    auto without = check_bind_requires_key(std::nullopt, ep);
    EXPECT_EQ(without.has_value(), c.loopback) << c.address;
    if (!without) {
      EXPECT_EQ(without.error().message(), kError);
    }
    // Only the presence of a key counts here: "k" is enough, although security_settings_from would
    // refuse it as too short.
    EXPECT_TRUE(check_bind_requires_key(std::string("k"), ep)) << c.address;
  }
}

TEST(BindAddress, SocketAddressSyntax) {
  struct Case {
    const char* text;
    const char* formatted;  // nullptr: refused
  };
  // Only a numeric address with a port is accepted, and IPv6 needs brackets. Port 0 and port 65535
  // are the accepted ends of the range. Host names, signs, spaces and leading zeros in an octet
  // are refused, and so is "auto", which the help text below lists as a bind value.
  const Case cases[] = {
      {"127.0.0.1:11435", "127.0.0.1:11435"},
      {"0.0.0.0:8080", "0.0.0.0:8080"},
      {"[::1]:80", "[::1]:80"},
      {"[::ffff:127.0.0.1]:1", "[::ffff:127.0.0.1]:1"},
      {"1.2.3.4:0", "1.2.3.4:0"},
      {"1.2.3.4:65535", "1.2.3.4:65535"},
      {"1.2.3.4:65536", nullptr},
      {"localhost:8080", nullptr},
      {"::1:80", nullptr},
      {"[::1]", nullptr},
      {"1.2.3.4", nullptr},
      {"1.2.3:80", nullptr},
      {"01.2.3.4:80", nullptr},
      {"1.2.3.4:+80", nullptr},
      {"1.2.3.4: 80", nullptr},
      {" 1.2.3.4:80", nullptr},
      {"auto", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto r = parse_socket_address(c.text);
    if (c.formatted) {
      ASSERT_TRUE(r) << c.text;
      // Formatting gives back the input text, so the mapped IPv6 address keeps its dotted tail.
      EXPECT_EQ(format_endpoint(*r), c.formatted);
    } else {
      EXPECT_FALSE(r) << c.text;
    }
  }
}

TEST(BindAddress, FailureBlockLayout) {
  // The second argument already quotes the value, so "AUTO" appears twice in the first line. The
  // whole block is compared, including its spacing and final newline.
  auto text = bind_failure_text("AUTO", "Invalid bind address 'AUTO': invalid socket address syntax");
  EXPECT_EQ(text,
            "❌ Failed to resolve bind address 'AUTO': Invalid bind address 'AUTO': invalid socket address syntax\n"
            "\n"
            "💡 Valid bind address examples:\n"
            "  auto                    # Auto-allocate (default)\n"
            "  127.0.0.1:11435        # Specific address\n"
            "  0.0.0.0:8080           # All interfaces\n"
            "\n"
            "🔧 Environment variable: TARVIK_BIND_ADDRESS=127.0.0.1:11435\n");
}

}  // namespace
