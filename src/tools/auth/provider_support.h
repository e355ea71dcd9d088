// What the built-in providers share: the code exchange, authorized requests for profile
// documents, and the reading of the JSON the providers answer with.
//
// Provider answers come from outside: a field that is missing or of another JSON type than
// expected reads as absent (an empty text, false), never as a failure.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <initializer_list>
#include <string>
#include <string_view>

#include "tools/auth/provider.h"

namespace kd::auth {

// How the client proves who it is at the token endpoint.
enum class ClientAuth {
  kInBody,       // "client_id" and "client_secret" among the form fields
  kBasicHeader,  // "Authorization: Basic" with both; "client_id" stays among the form fields
};

// The authorization code exchange of FetchToken, with the given way of client authentication.
Result<Token> ExchangeCode(const Provider& provider, std::string_view code,
                           const QueryParams& params, ClientAuth auth);

// A request with the token (Provider::Send) whose answer must have a status below 400; fails
// otherwise with "failed to fetch OAuth2 user profile via %s (%d):\n%s".
Result<std::string> FetchProfileDocument(const Provider& provider, const Token& token,
                                         std::string_view method, std::string_view url,
                                         std::string_view body = {},
                                         const HeaderList& headers = {});

// The document as a JSON object; "failed to read the <who> user data: ..." when it is not one.
Result<boost::json::object> ParseUserData(std::string_view document, std::string_view who);

// FetchRawUserInfo read by ParseUserData.
Result<boost::json::object> FetchUserData(const Provider& provider, const Token& token);

// GET on the URL with the token (FetchProfileDocument), read as JSON of any kind.
Result<boost::json::value> FetchJSON(const Provider& provider, const Token& token,
                                     std::string_view url);

// A user that carries the raw profile and the token's access token, refresh token and expiry.
AuthUser UserFromToken(const Token& token, boost::json::object raw_user);

// Sets the address the provider vouches for; verified when there is one.
void SetVerifiedEmail(AuthUser& user, std::string email);

// The value at the path of object keys ({"data", "attributes", "name"}), or null.
const boost::json::value* Find(const boost::json::object& root,
                               std::initializer_list<std::string_view> path);
// The text at the path; "" when absent or not a text.
std::string Text(const boost::json::object& root, std::initializer_list<std::string_view> path);
// An identifier at the path: a text as it is, an integral number in decimal; "" otherwise.
std::string IdText(const boost::json::object& root, std::initializer_list<std::string_view> path);
// Whether the value at the path is true: the boolean, or the text "true" that some providers
// send in its place.
bool IsTrue(const boost::json::object& root, std::initializer_list<std::string_view> path);
// The object or array at the path, or null.
const boost::json::object* ObjectAt(const boost::json::object& root,
                                    std::initializer_list<std::string_view> path);
const boost::json::array* ArrayAt(const boost::json::object& root,
                                  std::initializer_list<std::string_view> path);

// The texts joined by a space, without white space around the result ("Ada" + "" is "Ada").
std::string JoinName(std::string_view first, std::string_view last);

// The URL with its last path element replaced: (".../api/v5/user", "emails") is
// ".../api/v5/emails".
std::string SiblingURL(std::string_view url, std::string_view name);

}  // namespace kd::auth
