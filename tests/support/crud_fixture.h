// A data directory seeded for the tests of the record API, as a first start of the server would
// leave it plus these collections and records (ids have 15 characters):
//
//   members (auth): name, role; ann, bob and cat (role ""), admin (role "admin"); passwords
//     "<name>-password-1" (cat is left to the tests that change its password). list/view: own
//     record or an admin; create: everyone; update: own record; delete: superusers only; manage:
//     role "admin".
//   tags: name (t1 go, t2 c); list and view for superusers only.
//   posts: title (required), body, views, public, owner (-> members), tags (-> tags), secret
//     (hidden). p1 (ann, public, 10 views, tags t1 t2), p2 (ann, private, 5), p3 (bob, public,
//     20), p4 (bob, private, 0). list/view: public or own; create/update/delete: own.
//   comments: message (required), post (-> posts, required). c1, c2 on p1; c3 on p3. Every
//     rule empty.
//   post_titles (view of posts: id, title); list and view empty.
//   audit: note; every rule unset (superusers only).
//   notes: text, pin (hidden). n1 (pin "open"), n2 (pin "closed"). list/view: pin 'open';
//     update: pin 'open' and a submitted text other than "locked"; create/delete unset.
//
// Tokens() gives an auth token for "ann", "bob", "cat", "admin" and "root" (a superuser).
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

inline std::string MemberId(const std::string& name) {
  return name + std::string(15 - name.size(), '0');
}
inline std::string RecordId(const std::string& short_id) {
  return short_id + std::string(15 - short_id.size(), '0');
}

class CrudData : public SeededData {
 public:
  // Creates and seeds the data directory (which must not exist yet), then closes it.
  explicit CrudData(const std::string& data_dir) : SeededData(data_dir) {
    Seed();
    Close();
  }

  const std::map<std::string, std::string>& Tokens() const { return tokens_; }

 private:
  std::shared_ptr<const core::Collection> Find(const std::string& name) {
    return *app_->FindCachedCollectionByNameOrId(name);
  }

  void SaveCollection(const core::CollectionPtr& c, const std::string& fields) {
    if (!fields.empty()) Check(c->Fields.AddMarshaledJSON(fields), "fields");
    Check(app_->Save(c), c->Name.c_str());
  }

  core::RecordPtr SaveRecord(const std::string& collection, boost::json::object data) {
    auto record = core::NewRecord(Find(collection));
    record->Load(data);
    Check(app_->Save(record), collection.c_str());
    return record;
  }

  void Seed() {
    auto members = core::NewAuthCollection("members");
    members->ListRule = members->ViewRule = "id = @request.auth.id || @request.auth.role = 'admin'";
    members->CreateRule = "";
    members->UpdateRule = "id = @request.auth.id";
    members->DeleteRule = std::nullopt;
    members->Auth.ManageRule = "@request.auth.role = 'admin'";
    SaveCollection(members, R"([{"name":"name","type":"text"},{"name":"role","type":"text"}])");

    auto tags = core::NewBaseCollection("tags");
    SaveCollection(tags, R"([{"name":"name","type":"text"}])");

    auto posts = core::NewBaseCollection("posts");
    posts->ListRule = posts->ViewRule = "public = true || owner = @request.auth.id";
    posts->CreateRule = posts->UpdateRule = posts->DeleteRule = "owner = @request.auth.id";
    SaveCollection(posts, R"([{"name":"title","type":"text","required":true},
        {"name":"body","type":"text"},{"name":"views","type":"number"},
        {"name":"public","type":"bool"},
        {"name":"owner","type":"relation","collectionId":")" +
                              Find("members")->Id + R"(","maxSelect":1},
        {"name":"tags","type":"relation","collectionId":")" +
                              Find("tags")->Id + R"(","maxSelect":5},
        {"name":"secret","type":"text","hidden":true}])");

    auto comments = core::NewBaseCollection("comments");
    comments->ListRule = comments->ViewRule = comments->CreateRule = comments->UpdateRule =
        comments->DeleteRule = "";
    SaveCollection(comments, R"([{"name":"message","type":"text","required":true},
        {"name":"post","type":"relation","required":true,"collectionId":")" +
                                 Find("posts")->Id + R"(","maxSelect":1}])");

    auto titles = core::NewViewCollection("post_titles");
    titles->ViewQuery = "SELECT id, title FROM posts";
    titles->ListRule = titles->ViewRule = "";
    SaveCollection(titles, "");

    auto audit = core::NewBaseCollection("audit");
    SaveCollection(audit, R"([{"name":"note","type":"text"}])");

    auto notes = core::NewBaseCollection("notes");
    notes->ListRule = notes->ViewRule = "pin = 'open'";
    notes->UpdateRule = "pin = 'open' && @request.body.text != 'locked'";
    SaveCollection(notes, R"([{"name":"text","type":"text"},
        {"name":"pin","type":"text","hidden":true}])");

    for (const char* name : {"ann", "bob", "cat", "admin"}) {
      auto member = SaveRecord("members", {{"id", MemberId(name)},
                                           {"email", std::string(name) + "@example.com"},
                                           {"password", std::string(name) + "-password-1"},
                                           {"name", name},
                                           {"role", std::string(name) == "admin" ? "admin" : ""}});
      tokens_[name] = *member->NewAuthToken();
    }
    auto root = SaveRecord(core::kSuperusersCollectionName,
                           {{"email", "root@example.com"}, {"password", "root-password-1"}});
    tokens_["root"] = *root->NewAuthToken();

    SaveRecord("tags", {{"id", RecordId("t1")}, {"name", "go"}});
    SaveRecord("tags", {{"id", RecordId("t2")}, {"name", "c"}});
    struct Post {
      const char* id;
      const char* owner;
      bool is_public;
      int views;
    };
    for (const Post& p : {Post{"p1", "ann", true, 10}, Post{"p2", "ann", false, 5},
                          Post{"p3", "bob", true, 20}, Post{"p4", "bob", false, 0}}) {
      boost::json::object data{{"id", RecordId(p.id)},
                               {"title", std::string("Post ") + p.id},
                               {"body", "<p>Hello <b>world</b> of " + std::string(p.id) + "</p>"},
                               {"views", p.views},
                               {"public", p.is_public},
                               {"owner", MemberId(p.owner)},
                               {"secret", std::string("secret of ") + p.id}};
      if (std::string(p.id) == "p1") {
        data["tags"] = boost::json::array{RecordId("t1"), RecordId("t2")};
      }
      SaveRecord("posts", data);
    }
    SaveRecord("comments",
               {{"id", RecordId("c1")}, {"message", "first"}, {"post", RecordId("p1")}});
    SaveRecord("comments",
               {{"id", RecordId("c2")}, {"message", "second"}, {"post", RecordId("p1")}});
    SaveRecord("comments",
               {{"id", RecordId("c3")}, {"message", "third"}, {"post", RecordId("p3")}});
    SaveRecord("notes", {{"id", RecordId("n1")}, {"text", "open note"}, {"pin", "open"}});
    SaveRecord("notes", {{"id", RecordId("n2")}, {"text", "closed note"}, {"pin", "closed"}});
  }

  std::map<std::string, std::string> tokens_;
};

}  // namespace kd::test
