// POST /api/collections/{collection}/auth-with-password: sign-in with an identity (the value of
// one of the collection's identity fields) and the record's password.
#include <map>
#include <mutex>

#include "apis/record_auth.h"
#include "apis/record_auth_response.h"
#include "apis/request_body.h"
#include "core/collections/collection.h"
#include "core/db/db_index.h"
#include "core/fields/field_password.h"
#include "core/records/record.h"
#include "core/records/record_queries.h"
#include "dbx/expression.h"
#include "dbx/select_query.h"
#include "tools/strings/strings.h"
#include "tools/validation/validation.h"

namespace kd::apis {

namespace {

constexpr int64_t kMaxBodyTextLength = 255;

struct PasswordForm {
  std::string identity;
  std::string password;
  std::string identity_field;
};

Result<> ValidateForm(const PasswordForm& form, const std::vector<std::string>& identity_fields) {
  validation::Collector errors;
  auto text = [&](const std::string& key, const std::string& value, bool required) {
    const int64_t length = strings::CountCodePoints(value);
    if (value.empty()) {
      if (required) errors.Add(key, validation::Required());
    } else if (length > kMaxBodyTextLength) {
      errors.Add(key, validation::LengthOutOfRange(1, kMaxBodyTextLength));
    }
  };
  text("identity", form.identity, true);
  text("password", form.password, true);
  text("identityField", form.identity_field, false);
  if (!form.identity_field.empty() &&
      strings::CountCodePoints(form.identity_field) <= kMaxBodyTextLength &&
      std::ranges::find(identity_fields, form.identity_field) == identity_fields.end()) {
    errors.Add("identityField", validation::InInvalid());
  }
  return errors.Finish();
}

// The record whose identity field holds the identity: compared without regard to case when the
// field's unique index uses the NOCASE collation.
Result<core::RecordPtr> FindByIdentity(const core::App& app,
                                       const std::shared_ptr<const core::Collection>& collection,
                                       const std::string& field, const std::string& identity) {
  const auto& identity_fields = collection->Auth.PasswordAuth.IdentityFields;
  if (std::ranges::find(identity_fields, field) == identity_fields.end()) {
    return Fail("invalid identity field " + field);
  }
  auto index = core::FindSingleColumnUniqueIndex(collection->Indexes, field);
  if (!index) return Fail("missing " + field + " unique index constraint");
  auto query = app.RecordQuery(collection);
  if (!query) return Fail(query.error());
  // The field is one of the collection's own identity fields, never a name from the request.
  if (strings::EqualFoldASCII(index->Columns.front().Collate, "nocase")) {
    query->AndWhere(
        dbx::NewExp("[[" + field + "]] = {:identity} COLLATE NOCASE", {{"identity", identity}}));
  } else {
    query->AndWhere(dbx::HashExp({{field, dbx::Value{identity}}}));
  }
  query->Limit(1);
  return core::ScanRecord(*query, collection);
}

// The record the identity names, tried field by field; "no rows" when none has it.
Result<core::RecordPtr> FindIdentityRecord(const core::App& app,
                                           const std::shared_ptr<const core::Collection>& collection,
                                           const PasswordForm& form) {
  if (!form.identity_field.empty()) {
    return FindByIdentity(app, collection, form.identity_field, form.identity);
  }
  const auto& fields = collection->Auth.PasswordAuth.IdentityFields;
  const bool is_email = validation::IsEmail(form.identity);
  bool email_tried = false;
  Result<core::RecordPtr> found = Fail(dbx::ErrNoRows());
  if (is_email && std::ranges::find(fields, "email") != fields.end()) {
    found = FindByIdentity(app, collection, "email", form.identity);
    if (found) return found;
    email_tried = true;
  }
  for (const auto& name : fields) {
    if (name == "email" && (!is_email || email_tried)) continue;
    found = FindByIdentity(app, collection, name, form.identity);
    if (found) return found;
  }
  return found;
}

// Compares the password with a fixed hash of the collection's bcrypt cost, so that an unknown
// identity takes as long to refuse as a wrong password.
void CompareWithDummyHash(const core::Collection& collection, std::string_view password) {
  int cost = core::PasswordField::kDefaultCost;
  if (auto field = std::dynamic_pointer_cast<core::PasswordField>(
          collection.Fields.GetByName("password"));
      field && field->Cost > 0) {
    cost = static_cast<int>(field->Cost);
  }
  static std::mutex mu;
  static std::map<int, std::string> hashes;  // guarded by mu: one dummy hash per cost
  std::string hash;
  {
    std::lock_guard lock(mu);
    auto it = hashes.find(cost);
    if (it == hashes.end()) {
      auto made = core::BcryptHash("kd-dummy-password-never-matches", cost);
      it = hashes.emplace(cost, made ? *made : std::string()).first;
    }
    hash = it->second;
  }
  (void)core::BcryptCompare(hash, password);
}

}  // namespace

Result<> RecordAuthWithPassword(core::RequestEvent& e) {
  auto collection = FindAuthCollectionFromPath(e);
  if (!collection) return Fail(collection.error());
  if (!(*collection)->Auth.PasswordAuth.Enabled) {
    return Fail(e.ForbiddenError("The collection is not configured to allow password authentication."));
  }

  PasswordForm form;
  BodyFields body;
  body.Text("identity", &form.identity)
      .Text("password", &form.password)
      .Text("identityField", &form.identity_field);
  if (auto r = ReadBody(e, body); !r) return r;
  if (auto r = ValidatedBody(e, ValidateForm(form, (*collection)->Auth.PasswordAuth.IdentityFields));
      !r) {
    return r;
  }
  e.Set(core::kRequestInfoContextKey, std::string(kAuthMethodPassword));

  core::RecordPtr record;
  if (auto found = FindIdentityRecord(e.app, *collection, form); found) {
    record = std::move(*found);
  } else if (!found.error().Is(dbx::ErrNoRows())) {
    return Fail(e.InternalServerError("", found.error()));
  }

  core::RecordAuthWithPasswordRequestEvent event(e.app);
  event.ShareRequestOf(e);
  event.collection = *collection;
  event.record = std::move(record);
  event.identity = form.identity;
  event.identity_field = form.identity_field;
  event.password = form.password;
  return e.app.OnRecordAuthWithPasswordRequest().Trigger(
      event, [](core::RecordAuthWithPasswordRequestEvent& ev) -> Result<> {
        if (ev.record && ev.record->ValidatePassword(ev.password)) {
          return RecordAuthResponse(ev, ev.record, kAuthMethodPassword);
        }
        if (!ev.record) CompareWithDummyHash(*ev.collection, ev.password);
        return Fail(ev.BadRequestError("Failed to authenticate.", Error("invalid login credentials")));
      });
}

}  // namespace kd::apis
