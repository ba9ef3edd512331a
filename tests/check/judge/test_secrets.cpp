// Header values and passwords masked wherever a report could show them.

#include "check/judge/secrets.h"

#include <gtest/gtest.h>

#include <string>

TEST(Secrets, EveryFormOfEverySecretIsMaskedAndShortValuesAreNot) {
  check::Secrets secrets;
  secrets.add_header("Authorization: Bearer Sx9+k/Q=zz");
  // "admin01:hunter22"
  secrets.add_header("Proxy-Authorization: Basic YWRtaW4wMTpodW50ZXIyMg==");
  secrets.add_header("Cookie: session=c00kieval; theme=dark");
  secrets.add_header("X-Short: ab12c");
  secrets.add_password_of("http://user:p%40ssw0rd@example.org/");
  secrets.add_password_of("http://nopassword@example.org/");
  struct Case {
    const char* name;
    const char* text;
    const char* masked;
  };
  const Case cases[] = {
      {"token as written", "a Sx9+k/Q=zz b", "a *** b"},
      {"whole value", "[Bearer Sx9+k/Q=zz]", "[***]"},
      {"escaped, upper-case hex", "?t=Sx9%2Bk%2FQ%3Dzz&x", "?t=***&x"},
      {"escaped, lower-case hex", "?t=Sx9%2bk%2fQ%3dzz", "?t=***"},
      {"escaped in part", "Sx9+k%2FQ=zz", "***"},
      {"form, '+' for the space", "auth=Bearer+Sx9%2Bk%2FQ%3Dzz", "auth=***"},
      {"escaped unreserved letters too", "%53x9+k/Q=zz", "***"},
      {"twice", "Sx9+k/Q=zz Sx9+k/Q=zz", "*** ***"},
      {"Basic as sent", "YWRtaW4wMTpodW50ZXIyMg==", "***"},
      {"Basic escaped", "YWRtaW4wMTpodW50ZXIyMg%3D%3D", "***"},
      {"Basic decoded", "admin01:hunter22", "***"},
      {"Basic password", "pw=hunter22", "pw=***"},
      {"Basic user", "user admin01", "user ***"},
      {"cookie value", "s=c00kieval", "s=***"},
      {"address password as written", "u:p%40ssw0rd@", "u:***@"},
      {"address password decoded", "p@ssw0rd", "***"},
      {"a short value", "key ab12c", "key ab12c"},
      {"a short cookie", "theme=dark", "theme=dark"},
      {"nothing secret", "100% + 50%2", "100% + 50%2"},
      {"a near miss", "Sx9+k/Q=z", "Sx9+k/Q=z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(secrets.masked(c.text), c.masked);
  }
}
