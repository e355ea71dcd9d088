// A data directory seeded for the tests of the sign-in API, as a first start of the server would
// leave it plus these auth collections (record ids are the name padded with "0" to 15
// characters, e-mails "<name>@example.com", passwords "<name>-password-1"):
//
//   members: username, role; identity fields email then username; the e-mail index compares
//     without regard to case (NOCASE), the username index exactly. ann, bob and cat (username =
//     name).
//   agents: username; identity field username only, its index NOCASE. zed, whose username is
//     "zed@example.com" and whose e-mail is "zed.real@example.com".
//   locked: password sign-in off. lou.
//   vips: auth rule "verified = true". val (verified) and uma (not verified).
//   guarded: MFA on (with password and one-time passwords on). gil and gus.
//   notes: a base collection.
//
// Tokens() gives an auth token for each record and for "root" (a superuser).
#pragma once

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <map>
#include <memory>
#include <string>

#include "core/app/app.h"
#include "core/collections/collection.h"
#include "core/records/record.h"
#include "support/seeded_data.h"

namespace kd::test {

inline std::string AuthId(const std::string& name) {
  return name + std::string(15 - name.size(), '0');
}

class AuthData : public SeededData {
 public:
  // Creates and seeds the data directory (which must not exist yet), then closes it.
  explicit AuthData(const std::string& data_dir) : SeededData(data_dir) {
    Seed();
    Close();
  }

  const std::map<std::string, std::string>& Tokens() const { return tokens_; }
  // The collection id of each collection by name.
  const std::map<std::string, std::string>& CollectionIds() const { return ids_; }

 private:
  core::CollectionPtr NewAuth(const std::string& name, const std::string& fields) {
    auto c = core::NewAuthCollection(name);
    c->ListRule = c->ViewRule = "";
    if (!fields.empty()) Check(c->Fields.AddMarshaledJSON(fields), name + " fields");
    return c;
  }

  void Save(const core::CollectionPtr& c) {
    Check(app_->Save(c), c->Name);
    ids_[c->Name] = c->Id;
  }

  void AddRecord(const std::string& collection, const std::string& name,
                 boost::json::object extra = {}) {
    auto record = core::NewRecord(*app_->FindCachedCollectionByNameOrId(collection));
    boost::json::object data{{"id", AuthId(name)},
                             {"email", name + "@example.com"},
                             {"password", name + "-password-1"}};
    for (auto& [key, value] : extra) data[key] = value;
    record->Load(data);
    Check(app_->Save(record), collection + " " + name);
    tokens_[name] = *record->NewAuthToken();
  }

  void Seed() {
    auto members = NewAuth("members", R"([{"name":"username","type":"text"},
                                          {"name":"role","type":"text"}])");
    for (auto& index : members->Indexes) {
      if (index.find("(`email`)") != std::string::npos) {
        index.replace(index.find("(`email`)"), 9, "(`email` COLLATE NOCASE)");
      }
    }
    members->AddIndex("idx_username_members", true, "`username`");
    members->Auth.PasswordAuth.IdentityFields = {"email", "username"};
    Save(members);

    auto agents = NewAuth("agents", R"([{"name":"username","type":"text"}])");
    agents->AddIndex("idx_username_agents", true, "`username` COLLATE NOCASE");
    agents->Auth.PasswordAuth.IdentityFields = {"username"};
    Save(agents);

    auto locked = NewAuth("locked", "");
    locked->Auth.PasswordAuth.Enabled = false;
    Save(locked);

    auto vips = NewAuth("vips", "");
    vips->Auth.AuthRule = "verified = true";
    Save(vips);

    auto guarded = NewAuth("guarded", "");
    guarded->Auth.MFA.Enabled = true;
    guarded->Auth.OTP.Enabled = true;
    Save(guarded);

    Save(core::NewBaseCollection("notes"));

    AddRecord("members", "ann", {{"username", "ann"}});
    AddRecord("members", "bob", {{"username", "bob"}});
    AddRecord("members", "cat", {{"username", "cat"}});
    AddRecord("agents", "zed", {{"username", "zed@example.com"}, {"email", "zed.real@example.com"}});
    AddRecord("locked", "lou");
    AddRecord("vips", "val", {{"verified", true}});
    AddRecord("vips", "uma");
    AddRecord("guarded", "gil");
    AddRecord("guarded", "gus");

    auto root = core::NewRecord(*app_->FindCachedCollectionByNameOrId(core::kSuperusersCollectionName));
    root->Load(boost::json::object{{"email", "root@example.com"}, {"password", "root-password-1"}});
    Check(app_->Save(root), "root");
    tokens_["root"] = *root->NewAuthToken();
  }

  std::map<std::string, std::string> tokens_;
  std::map<std::string, std::string> ids_;
};

}  // namespace kd::test
