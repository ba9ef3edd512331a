// What the checker and the window decide about two addresses or one: the same page or not, and
// what of an address may be shown.
#include "text/web_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

struct SamePageCase {
  const char* name;
  const char* a;
  const char* b;
  bool same;
};

class SamePage : public testing::TestWithParam<SamePageCase> {};

TEST_P(SamePage, AddressesOfOnePageCompareEqualAndOthersDoNot) {
  const SamePageCase& c = GetParam();
  EXPECT_EQ(text::same_page_address(c.a, c.b), c.same) << c.a << " vs " << c.b;
  EXPECT_EQ(text::same_page_address(c.b, c.a), c.same) << c.b << " vs " << c.a;
}

const SamePageCase SAME_PAGE_CASES[] = {
    {"identical", "http://example.org/a", "http://example.org/a", true},
    {"empty_path_is_root", "http://example.org", "http://example.org/", true},
    {"scheme_and_host_case", "HTTP://EXAMPLE.org/a", "http://example.org/a", true},
    {"http_default_port", "http://example.org:80/a", "http://example.org/a", true},
    {"https_default_port", "https://example.org:443/a", "https://example.org/a", true},
    {"port_leading_zeros", "http://example.org:0080/a", "http://example.org/a", true},
    {"fragment_ignored", "http://example.org/a#top", "http://example.org/a", true},
    {"dot_segment", "http://example.org/./a", "http://example.org/a", true},
    {"dot_dot_segment", "http://example.org/b/../a", "http://example.org/a", true},
    {"dot_dot_above_root", "http://example.org/../a", "http://example.org/a", true},
    {"trailing_dot_dot", "http://example.org/a/b/..", "http://example.org/a/", true},
    {"escaped_dot_segment", "http://example.org/b/%2E%2E/a", "http://example.org/a", true},
    {"escape_of_unreserved", "http://example.org/%7euser", "http://example.org/~user", true},
    {"escape_digit_case", "http://example.org/caf%c3%a9", "http://example.org/caf%C3%A9", true},
    {"raw_utf8_as_sent", "http://example.org/caf\xC3\xA9", "http://example.org/caf%C3%A9", true},
    {"idna_host",
     "http://b\xC3\xBC"
     "cher.example/",
     "http://xn--bcher-kva.example/", true},
    {"short_ipv4", "http://127.1/a", "http://127.0.0.1/a", true},
    {"ipv6_spelling", "http://[0:0::1]/", "http://[::1]/", true},
    {"query_kept_escapes_normal", "http://example.org/a?q=%7e", "http://example.org/a?q=~", true},
    {"other_scheme", "https://example.org/a", "http://example.org/a", false},
    {"other_port", "http://example.org:8080/a", "http://example.org/a", false},
    {"http_port_on_https", "https://example.org:80/a", "https://example.org/a", false},
    {"path_case", "http://example.org/A", "http://example.org/a", false},
    {"trailing_slash", "http://example.org/a/", "http://example.org/a", false},
    {"query", "http://example.org/a?x=1", "http://example.org/a", false},
    {"empty_query", "http://example.org/a?", "http://example.org/a", false},
    {"query_case", "http://example.org/a?x=A", "http://example.org/a?x=a", false},
    {"escaped_slash_is_no_slash", "http://example.org/a%2Fb", "http://example.org/a/b", false},
    {"userinfo", "http://me@example.org/a", "http://example.org/a", false},
    {"other_path_after_empty_fragment", "http://example.org/a#", "http://example.org/b", false},
    {"port_not_a_number", "http://example.org:8o/a", "http://example.org:80/a", false},
    {"port_out_of_range", "http://example.org:65616/a", "http://example.org:80/a", false},
    {"relative", "/a", "http://example.org/a", false},
    {"empty", "", "http://example.org/a", false},
    {"no_host", "http:///a", "http://example.org/a", false},
    {"relative_equal_as_written", "/a", "/a", true},
};

INSTANTIATE_TEST_SUITE_P(Table, SamePage, testing::ValuesIn(SAME_PAGE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

struct FormCase {
  const char* name;
  const char* address;
  std::optional<std::string> form;
};

class SamePageForm : public testing::TestWithParam<FormCase> {};

TEST_P(SamePageForm, OneSpellingPerPage) {
  EXPECT_EQ(text::same_page_form(GetParam().address), GetParam().form) << GetParam().address;
}

const FormCase FORM_CASES[] = {
    {"everything_at_once", "HTTP://Ex.COM.:80/a/./b/../c%7e?q=%7e#f", "http://ex.com/a/c~?q=~"},
    {"userinfo_kept", "https://U:P@Ex.com:8443", "https://U:P@ex.com:8443/"},
    {"other_scheme_keeps_port", "ftp://Ex.com:21/x", "ftp://ex.com:21/x"},
    {"stray_percent", "http://ex.com/100%", "http://ex.com/100%25"},
    {"space_and_quote", "http://ex.com/a b\"", "http://ex.com/a%20b%22"},
    {"no_authority", "mailto:me@ex.com", std::nullopt},
    {"bad_scheme", "1x://ex.com/", std::nullopt},
    {"empty_host", "http://:80/", std::nullopt},
    {"refused_host", "http://a%3Cb.example/", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Table, SamePageForm, testing::ValuesIn(FORM_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

struct PasswordCase {
  const char* name;
  const char* address;
  const char* shown;
};

class WithoutPassword : public testing::TestWithParam<PasswordCase> {};

TEST_P(WithoutPassword, OnlyThePasswordIsHidden) {
  EXPECT_EQ(text::without_password(GetParam().address), GetParam().shown);
}

const PasswordCase PASSWORD_CASES[] = {
    {"user_and_password", "http://user:pass@host/p", "http://user:***@host/p"},
    {"at_in_password", "https://user:p@ss@host:8080/", "https://user:***@host:8080/"},
    {"empty_password", "http://user:@host/", "http://user:***@host/"},
    {"user_only", "http://user@host/p", "http://user@host/p"},
    {"colon_after_authority", "http://host/p?u=a:b@c", "http://host/p?u=a:b@c"},
    {"at_in_fragment", "http://host#a:b@c", "http://host#a:b@c"},
    {"port_is_no_password", "http://host:8080/p", "http://host:8080/p"},
    {"no_userinfo", "http://host/p", "http://host/p"},
    {"not_an_address", "not an address", "not an address"},
};

INSTANTIATE_TEST_SUITE_P(Table, WithoutPassword, testing::ValuesIn(PASSWORD_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

struct SchemeCase {
  const char* name;
  const char* address;
  std::optional<std::string_view> scheme;
};

class SchemeOf : public testing::TestWithParam<SchemeCase> {};

TEST_P(SchemeOf, IsWhatStandsBeforeTheColonUnlessAPortFollows) {
  EXPECT_EQ(text::scheme_of(GetParam().address), GetParam().scheme);
}

const SchemeCase SCHEME_CASES[] = {
    {"http", "http://host/p", "http"},
    {"case_kept", "HTTPS://host/", "HTTPS"},
    {"ftp", "ftp://host/", "ftp"},
    {"no_slashes", "javascript:alert(1)", "javascript"},
    {"mailto", "mailto:someone@example.org", "mailto"},
    {"digits_plus_dot_minus", "a1+b.c-d:x", "a1+b.c-d"},
    {"more_digits_than_a_port", "tel:5551234", "tel"},
    {"digits_then_more", "urn:123abc", "urn"},
    {"bare_host", "example.org/x", std::nullopt},
    {"host_and_port", "localhost:8080/x", std::nullopt},
    {"host_and_port_alone", "example.org:80", std::nullopt},
    {"host_port_query", "example.org:80?q", std::nullopt},
    {"numeric_host", "127.0.0.1:8080/x", std::nullopt},
    {"leading_space", " http://host/", std::nullopt},
    {"starts_with_digit", "1http://host/", std::nullopt},
    {"empty_scheme", "://host/", std::nullopt},
    {"empty", "", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Table, SchemeOf, testing::ValuesIn(SCHEME_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

TEST(WebScheme, OnlyHttpAndHttpsInAnyCaseAreTheWebs) {
  struct Case {
    const char* address;
    bool scheme;  // is_web_scheme of its scheme_of
    bool address_ok;
  };
  const Case cases[] = {
      {"http://example.org/", true, true},
      {"HTTPS://example.org/", true, true},
      {"hTtP://example.org/", true, true},
      {"ftp://example.org/", false, false},
      {"https+x://example.org/", false, false},
      {"javascript:alert(1)", false, false},
      {"httpx://example.org/", false, false},
      {"http:example.org", true, false},
      {"http:///path", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const std::optional<std::string_view> scheme = text::scheme_of(c.address);
    ASSERT_TRUE(scheme.has_value());
    EXPECT_EQ(text::is_web_scheme(*scheme), c.scheme);
    EXPECT_EQ(text::is_web_address(c.address), c.address_ok);
  }
  EXPECT_FALSE(text::is_web_scheme(""));
}

TEST(HostAsWritten, KeepsTheSpellingWhereTheHostKeyJoinsThem) {
  struct Case {
    const char* address;
    const char* written;
    const char* key;
  };
  const Case cases[] = {
      {"http://Example.ORG/a", "example.org", "example.org:80"},
      {"https://user:pw@Example.org:8443/a?b#c", "example.org:8443", "example.org:8443"},
      {"http://127.1/", "127.1", "127.0.0.1:80"},
      {"http://2130706433:80/", "2130706433:80", "127.0.0.1:80"},
      {"http://example.org?q", "example.org", "example.org:80"},
      {"no address", "no address", "no address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(text::host_as_written(c.address), c.written);
    EXPECT_EQ(text::host_key(c.address), c.key);
  }
}

TEST(PasswordOf, IsThePasswordAsWritten) {
  EXPECT_EQ(text::password_of("http://u:p%40ss@h/"), "p%40ss");
  EXPECT_EQ(text::password_of("http://u:a:b@h/x@y"), "a:b");
  EXPECT_EQ(text::password_of("http://u@h/"), "");
  EXPECT_EQ(text::password_of("http://u:@h/"), "");
  EXPECT_EQ(text::password_of("http://h/?u:p@x"), "");
  EXPECT_EQ(text::percent_decoded("p%40ss%2b%2B%zz%4"), "p@ss++%zz%4");
}
