// POST /api/collections/{collection}/auth-with-oauth2: sign-in (and sign-up) with an outside
// OAuth2 provider. The client brings the authorization code; the server exchanges it, reads the
// provider's user, finds or creates the record, links the provider account to it and answers
// with the common auth response.
//
// A provider's e-mail address counts only when the provider vouches for it: an address it does
// not call verified neither finds nor verifies a record, and a new record does not take it.
#include <boost/json/object.hpp>
#include <chrono>
#include <string>

#include "apis/batch.h"
#include "apis/record_auth.h"
#include "apis/record_auth_response.h"
#include "apis/record_helpers.h"
#include "apis/request_body.h"
#include "core/auth/external_auth.h"
#include "core/auth/provider_init.h"
#include "core/collections/collection.h"
#include "core/db/db_index.h"
#include "core/fields/field_file.h"
#include "core/fields/field_text.h"
#include "core/records/record.h"
#include "core/records/record_queries.h"
#include "dbx/expression.h"
#include "dbx/select_query.h"
#include "tools/auth/provider.h"
#include "tools/filesystem/download.h"
#include "tools/filesystem/sniff.h"
#include "tools/http/body.h"
#include "tools/http/multipart.h"
#include "tools/logger/logger.h"
#include "tools/strings/strings.h"
#include "tools/validation/validation.h"

namespace kd::apis {

namespace {

namespace json = boost::json;

constexpr int64_t kMaxProviderNameLength = 100;
constexpr auto kProviderDeadline = std::chrono::seconds(30);
constexpr auto kAvatarDeadline = std::chrono::seconds(15);

struct OAuth2Form {
  std::string provider;
  std::string code;
  std::string code_verifier;
  std::string redirect_url;
  std::string redirect_url_old;  // "redirectUrl", the older spelling
  json::object create_data;
};

Result<> ValidateForm(const OAuth2Form& form, const core::OAuth2Config& oauth2) {
  using validation::FieldError;
  validation::Collector errors;
  if (form.provider.empty()) {
    errors.Add("provider", validation::Required());
  } else if (strings::CountCodePoints(form.provider) > kMaxProviderNameLength) {
    errors.Add("provider", validation::LengthOutOfRange(0, kMaxProviderNameLength));
  } else if (!oauth2.GetProviderConfig(form.provider)) {
    errors.Add("provider", FieldError{"validation_invalid_provider",
                                      "Provider with name {{.name}} is missing or is not enabled.",
                                      {{"name", form.provider}}});
  }
  if (form.code.empty()) errors.Add("code", validation::Required());
  if (form.redirect_url.empty()) errors.Add("redirectURL", validation::Required());
  return errors.Finish();
}

ContextPtr RequestContext(const core::RequestEvent& e) {
  return e.Request ? e.Request->ContextOrBackground() : Context::Background();
}

// Whether the username may go into the mapped field of a new record: nobody holds it yet (as
// the field's unique index compares), and the field takes it as its own rules say.
bool CanAssignUsername(const core::App& app, const std::shared_ptr<const core::Collection>& c,
                       const std::string& field_name, const std::string& username) {
  if (username.empty()) return false;
  if (auto index = core::FindSingleColumnUniqueIndex(c->Indexes, field_name)) {
    auto query = app.RecordQuery(c);
    if (!query) return false;
    // The field name is the collection's own mapping, never a name from the request.
    if (strings::EqualFoldASCII(index->Columns.front().Collate, "nocase")) {
      query->AndWhere(dbx::NewExp("[[" + field_name + "]] = {:username} COLLATE NOCASE",
                                  {{"username", username}}));
    } else {
      query->AndWhere(dbx::HashExp({{field_name, dbx::Value{username}}}));
    }
    query->Limit(1);
    auto taken = core::ScanRecord(*query, c);
    if (taken || !taken.error().Is(dbx::ErrNoRows())) return false;
  }
  auto field = std::dynamic_pointer_cast<core::TextField>(c->Fields.GetByName(field_name));
  return field && field->ValidatePlainValue(username).has_value();
}

// The provider's avatar as a file for the field, or nothing when it cannot be had: only public
// addresses over http or https, at most the field's size, and only images.
std::shared_ptr<const http::FileHeader> DownloadAvatar(const core::RequestEvent& e,
                                                       const core::FileField& field,
                                                       const std::string& url) {
  const auto fail = [&](const Error& error) -> std::shared_ptr<const http::FileHeader> {
    e.app.Logger().Warn("Failed to retrieve OAuth2 avatar", {{"error", error.Message()}});
    return nullptr;
  };
  filesystem::DownloadOptions options;
  options.max_size = field.EffectiveMaxSize();
  options.timeout = kAvatarDeadline;
  auto file = filesystem::NewFileFromURL(Context::WithTimeout(RequestContext(e), kAvatarDeadline),
                                         url, options);
  if (!file) return fail(file.error());
  auto reader = file->reader->Open();
  if (!reader) return fail(reader.error());
  auto content = http::ReadAll(**reader, static_cast<size_t>(options.max_size) + 1);
  if (!content) return fail(content.error());
  auto type = filesystem::DetectMimeType(*content);
  if (!type) return fail(type.error());
  if (!type->type.starts_with("image/")) return fail(Error("the avatar is not an image"));
  return http::FileHeader::FromContent(file->original_name, type->type, std::move(*content));
}

// What the provider's user gives a new record: the form's data, the verified e-mail address
// when the data has none, and the mapped fields the data does not set.
core::InternalRequest NewRecordRequest(const core::RecordAuthWithOAuth2RequestEvent& e,
                                       const std::string& email) {
  const auto& c = e.collection;
  const auto& user = *e.oauth2_user;
  const auto& mapped = c->Auth.OAuth2.MappedFields;
  core::InternalRequest in;
  in.Method = "POST";
  in.URL = "/api/collections/" + c->Name + "/records";
  in.Body = e.create_data;
  const json::value* given = in.Body.if_contains("email");
  if (!given || !given->is_string() || given->get_string().empty()) in.Body["email"] = email;

  const auto absent = [&](const std::string& field) {
    return !field.empty() && !in.Body.contains(field);
  };
  if (absent(mapped.Id)) in.Body[mapped.Id] = user.Id;
  if (absent(mapped.Name)) in.Body[mapped.Name] = user.Name;
  if (absent(mapped.Username) && CanAssignUsername(e.app, c, mapped.Username, user.Username)) {
    in.Body[mapped.Username] = user.Username;
  }
  if (absent(mapped.AvatarURL) && !user.AvatarURL.empty()) {
    if (auto file =
            std::dynamic_pointer_cast<core::FileField>(c->Fields.GetByName(mapped.AvatarURL))) {
      if (auto avatar = DownloadAvatar(e, *file, user.AvatarURL)) {
        in.Files[mapped.AvatarURL].push_back(std::move(avatar));
      }
    } else {
      in.Body[mapped.AvatarURL] = user.AvatarURL;
    }
  }
  return in;
}

bool SameEmail(const std::string& a, const std::string& b) { return strings::EqualFoldASCII(a, b); }

// The final step: one transaction that updates or creates the record and links the provider
// account to it. Fills record and is_new.
Result<> SignInOrSignUp(core::RecordAuthWithOAuth2RequestEvent& e, const core::RecordPtr& requester,
                        bool linked, core::RecordPtr& record, bool& is_new) {
  const auto& user = *e.oauth2_user;
  const std::string email = user.EmailVerified ? user.Email : std::string();
  const bool verifies = user.EmailVerified && !email.empty();
  is_new = e.record == nullptr;

  core::InternalRequest create;
  if (is_new) {
    if (e.collection->Name == core::kSuperusersCollectionName) {
      return Fail("superusers are not allowed to sign-up with OAuth2");
    }
    create = NewRecordRequest(e, email);  // downloads the avatar before the transaction opens
  }

  return e.app.RunInTransaction([&](const core::App& tx) -> Result<> {
    if (!is_new) {
      record = e.record;
      bool changed = false;
      const bool own = requester && requester->Id == record->Id;
      if (!own && !record->Email().empty() && !record->Verified()) {
        // Whoever registered the unverified address keeps no way in: neither its password nor,
        // when the address is now claimed, any other provider link.
        (void)record->SetRandomPassword();
        changed = true;
        if (verifies && SameEmail(record->Email(), email)) {
          auto links = core::FindAllExternalAuthsByRecord(tx, *record);
          if (!links) return Fail(links.error());
          for (const auto& link : *links) {
            if (link->Provider() == e.provider_name) continue;
            if (auto r = tx.Delete(link); !r) return r;
          }
        }
      }
      if (record->Email().empty() && !email.empty()) {
        record->SetEmail(email);
        changed = true;
      }
      if (!record->Verified() && verifies && SameEmail(record->Email(), email)) {
        record->SetVerified(true);
        changed = true;
      }
      if (changed) {
        if (auto r = tx.Save(record); !r) return r;
      }
    } else {
      core::RecordPtr created;
      auto answer = RunInternalRequest(e, tx, create, kAuthMethodOAuth2, RequestContext(e),
                                       [&created](const core::RecordPtr& saved) -> Result<> {
                                         created = saved;
                                         return {};
                                       });
      if (!answer || answer->Status != 200 || !created) {
        return Fail(Error("failed to create OAuth2 auth record"));
      }
      record = created;
      if (!record->Verified() && verifies && SameEmail(record->Email(), email)) {
        record->SetVerified(true);
        if (auto r = tx.Save(record); !r) return r;
      }
    }

    if (!linked) {
      auto link = core::NewExternalAuth(tx);
      link->SetCollectionRef(record->Collection()->Id);
      link->SetRecordRef(record->Id);
      link->SetProvider(e.provider_name);
      link->SetProviderId(user.Id);
      if (auto r = tx.Save(link); !r) {
        return Fail(Error("failed to save linked rel: " + r.error().Message()));
      }
    }
    return {};
  });
}

}  // namespace

Result<> RecordAuthWithOAuth2(core::RequestEvent& e) {
  auto collection = FindAuthCollectionFromPath(e);
  if (!collection) return Fail(collection.error());
  const auto& oauth2 = (*collection)->Auth.OAuth2;
  if (!oauth2.Enabled) {
    return Fail(e.ForbiddenError("The collection is not configured to allow OAuth2 authentication."));
  }
  core::RecordPtr requester;
  if (e.auth && e.auth->Collection() && e.auth->Collection()->Id == (*collection)->Id) {
    requester = e.auth;
  }
  e.Set(core::kRequestInfoContextKey, std::string(kAuthMethodOAuth2));

  OAuth2Form form;
  BodyFields body;
  body.Text("provider", &form.provider)
      .Text("code", &form.code)
      .Text("codeVerifier", &form.code_verifier)
      .Text("redirectURL", &form.redirect_url)
      .Text("redirectUrl", &form.redirect_url_old)
      .Object("createData", &form.create_data);
  if (auto r = ReadBody(e, body); !r) return r;
  if (form.redirect_url.empty() && !form.redirect_url_old.empty()) {
    e.app.Logger().Warn(
        "[recordAuthWithOAuth2] redirectUrl body param is deprecated and will be removed in the "
        "future. Please replace it with redirectURL.");
    form.redirect_url = form.redirect_url_old;
  }
  if (auto invalid = ValidateForm(form, oauth2); !invalid) {
    return Fail(FirstApiError({invalid.error(),
                               e.BadRequestError("An error occurred while loading the submitted data.",
                                                 invalid.error())}));
  }

  const core::OAuth2ProviderConfig* config = oauth2.GetProviderConfig(form.provider);
  if (!config) return Fail(e.InternalServerError("Missing or invalid provider config."));
  auto made = core::InitProvider(*config);
  if (!made) return Fail(e.InternalServerError("Failed to init provider " + form.provider, made.error()));
  std::shared_ptr<auth::Provider> provider = std::move(*made);
  provider->SetContext(Context::WithTimeout(RequestContext(e), kProviderDeadline));
  provider->SetRedirectURL(form.redirect_url);

  auth::QueryParams params;
  if (provider->PKCE()) params.emplace_back("code_verifier", form.code_verifier);
  auto token = provider->FetchToken(form.code, params);
  if (!token) return Fail(e.BadRequestError("Failed to fetch OAuth2 token.", token.error()));
  auto fetched = provider->FetchAuthUser(*token);
  if (!fetched) return Fail(e.BadRequestError("Failed to fetch OAuth2 user.", fetched.error()));
  auto user = std::make_shared<auth::AuthUser>(std::move(*fetched));
  const std::string email = user->EmailVerified ? user->Email : std::string();

  core::RecordPtr record;
  std::string linked_id;  // the record the provider account is linked to already
  auto link = core::FindFirstExternalAuthByExpr(
      e.app, dbx::HashExp({{"collectionRef", dbx::Value{(*collection)->Id}},
                           {"provider", dbx::Value{form.provider}},
                           {"providerId", dbx::Value{user->Id}}}));
  if (link) {
    auto found = e.app.FindRecordById(*collection, (*link)->RecordRef());
    if (!found) return Fail(found.error());
    record = std::move(*found);
    linked_id = record->Id;
  } else if (!link.error().Is(dbx::ErrNoRows())) {
    return Fail(e.InternalServerError("Failed OAuth2 relation check.", link.error()));
  } else if (requester) {
    record = requester;
  } else if (!email.empty()) {
    auto found = e.app.FindAuthRecordByEmail(*collection, email);
    if (found) {
      record = std::move(*found);
    } else if (!found.error().Is(dbx::ErrNoRows())) {
      return Fail(e.InternalServerError("Failed OAuth2 auth record check.", found.error()));
    }
  }

  core::RecordAuthWithOAuth2RequestEvent event(e.app);
  event.ShareRequestOf(e);
  event.collection = *collection;
  event.provider_name = form.provider;
  event.provider_client = provider;
  event.oauth2_user = user;
  event.create_data = std::move(form.create_data);
  event.record = std::move(record);
  event.is_new_record = event.record == nullptr;
  return e.app.OnRecordAuthWithOAuth2Request().Trigger(
      event, [requester, linked_id](core::RecordAuthWithOAuth2RequestEvent& ev) -> Result<> {
        core::RecordPtr signed_in;
        bool is_new = false;
        // The link found earlier holds only for the record it belongs to (a hook may have
        // chosen another).
        const bool linked = !linked_id.empty() && ev.record && ev.record->Id == linked_id;
        if (auto r = SignInOrSignUp(ev, requester, linked, signed_in, is_new); !r) {
          return Fail(ev.BadRequestError("Failed to authenticate.", r.error()));
        }
        json::object meta = ev.oauth2_user->ToJSON();
        meta["isNew"] = is_new;
        return RecordAuthResponse(ev, signed_in, kAuthMethodOAuth2, json::value(std::move(meta)));
      });
}

}  // namespace kd::apis
