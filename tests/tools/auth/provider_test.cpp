#include "tools/auth/provider.h"

#include <gtest/gtest.h>

namespace kd::auth {
namespace {

TEST(ProviderTest, AuthURLCarriesTheCodeFlowParametersInKeyOrder) {
  Provider p;
  p.SetAuthURL("https://id.example.test/authorize");
  p.SetClientId("client 1");
  p.SetScopes({"openid", "email"});
  EXPECT_EQ(p.BuildAuthURL("st&ate", {{"code_challenge", "a+b/c="}, {"response_mode", "form_post"}}),
            "https://id.example.test/authorize?client_id=client+1&code_challenge=a%2Bb%2Fc%3D"
            "&response_mode=form_post&response_type=code&scope=openid+email&state=st%26ate");
  // An address that has a query already is continued.
  p.SetAuthURL("https://id.example.test/authorize?tenant=x");
  p.SetScopes({});
  EXPECT_EQ(p.BuildAuthURL("s"),
            "https://id.example.test/authorize?tenant=x&client_id=client+1&response_type=code"
            "&state=s");
}

}  // namespace
}  // namespace kd::auth
