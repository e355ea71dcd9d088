// The collections routes of the administration API: list, view, create, update, delete,
// truncate, import and the scaffolds of new collections.
#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "apis/admin.h"
#include "apis/record_helpers.h"
#include "apis/request_body.h"
#include "core/collections/collection.h"
#include "dbx/select_query.h"
#include "search/provider.h"
#include "search/simple_field_resolver.h"
#include "tools/router/api_error.h"
#include "tools/validation/validation.h"

namespace kd::apis {

namespace json = boost::json;

namespace {

// The collection of the path, from the cache, as a copy that a hook may change.
Result<core::CollectionPtr> CachedPathCollection(core::RequestEvent& e) {
  auto found = e.app.FindCachedCollectionByNameOrId(e.Request->PathValue("collection"));
  if (!found) return Fail(e.NotFoundError("", found.error()));
  return std::make_shared<core::Collection>(**found);
}

// The error of a failed save: the field errors under the short message, or the raw error text
// after the long one.
Error SaveError(core::RequestEvent& e, const Error& error, std::string_view action) {
  return FieldOrRawError(e, fmt::format("Failed to {} collection.", action), error);
}

// The failure text is the message of the bad request made when binding fails; callers pass their
// own wording.
Result<json::object> BodyObject(core::RequestEvent& e, std::string_view failure) {
  json::object body;
  if (auto r = e.BindBody(body); !r) {
    return Fail(FirstApiError({r.error(), e.BadRequestError(failure, r.error())}));
  }
  return body;
}

// Final step shared by create and update. The answer is built from the same object that was saved,
// after the save, so changes made to it by hooks or by saving show up. The action is a verb for
// the error text: "create" gives "Failed to create collection."
Result<> SaveAndAnswer(core::CollectionRequestEvent& e, std::string_view action) {
  if (auto r = e.app.Save(e.collection); !r) return Fail(SaveError(e, r.error(), action));
  return e.JSON(200, e.collection->ToJSON());
}

// Must run before Trigger, since hooks and final handlers read both the shared request and the
// collection from the event.
void InitEvent(core::CollectionRequestEvent& event, core::RequestEvent& e,
               core::CollectionPtr collection) {
  event.ShareRequestOf(e);
  event.collection = std::move(collection);
}

}  // namespace

// Searches by the query string and lets hooks adjust the page before it is sent. The callback
// keeps each row twice: as an object for the hooks, and as JSON for the search result.
Result<> CollectionsList(core::RequestEvent& e) {
  // The names listed here are the fields that the resolver is given for the client's search
  // expressions.
  search::SimpleFieldResolver resolver({"id", "created", "updated", "name", "system", "type"});
  search::Provider provider(resolver);
  provider.Query(e.app.CollectionQuery()).CountCol("id");
  std::vector<core::CollectionPtr> collections;
  auto result =
      provider.ParseAndExec(e.Request->Query(), [&](dbx::SelectQuery& page) -> Result<json::value> {
        std::vector<core::Collection> rows;
        if (auto r = page.All(rows); !r) return Fail(r.error());
        json::array items;
        items.reserve(rows.size());
        for (auto& row : rows) {
          // Moves the row into shared ownership, because the rows vector ends with the callback
          // while the event needs the collections later.
          collections.push_back(std::make_shared<core::Collection>(std::move(row)));
          items.push_back(collections.back()->ToJSON());
        }
        return json::value(std::move(items));
      });
  if (!result) return Fail(FirstApiError({result.error(), e.BadRequestError("", result.error())}));

  core::CollectionsListRequestEvent event(e.app);
  event.ShareRequestOf(e);
  event.collections = std::move(collections);
  event.result = std::make_shared<search::Result>(std::move(*result));
  return e.app.OnCollectionsListRequest().Trigger(
      event, [](core::CollectionsListRequestEvent& ev) -> Result<> {
        json::array items;
        items.reserve(ev.collections.size());
        // The items are built again from the event's list, so collections that a hook changed,
        // added or removed are reflected. The other values of the result stay as the search
        // produced them.
        for (const auto& c : ev.collections) items.push_back(c->ToJSON());
        ev.result->items = std::move(items);
        return ev.JSON(200, ev.result->ToJSON());
      });
}

// Hooks get a private copy of the cached collection, so what they change affects this answer and
// not the cache.
Result<> CollectionView(core::RequestEvent& e) {
  auto collection = CachedPathCollection(e);
  if (!collection) return Fail(collection.error());
  core::CollectionRequestEvent event(e.app);
  InitEvent(event, e, std::move(*collection));
  return e.app.OnCollectionViewRequest().Trigger(event, [](core::CollectionRequestEvent& ev) {
    return ev.JSON(200, ev.collection->ToJSON());
  });
}

Result<> CollectionCreate(core::RequestEvent& e) {
  auto body = BodyObject(e, "Failed to load the collection type data due to invalid formatting.");
  if (!body) return Fail(body.error());
  // A missing or non-text value reads as an empty string here, so this step itself reports no
  // error for it.
  auto text = [&](std::string_view key) -> std::string {
    const json::value* v = body->if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  // Type and name are taken out first because the collection is constructed from them; the full
  // body is then loaded over the new object.
  auto collection = core::NewCollection(text("type"), text("name"));
  if (auto r = collection->FromJSON(*body); !r) {
    return Fail(e.BadRequestError("Failed to load the submitted data due to invalid formatting.",
                                  r.error()));
  }
  core::CollectionRequestEvent event(e.app);
  InitEvent(event, e, std::move(collection));
  return e.app.OnCollectionCreateRequest().Trigger(
      event, [](core::CollectionRequestEvent& ev) { return SaveAndAnswer(ev, "create"); });
}

// The collection is looked up before the body is read, so an unknown name answers 404 even if the
// body is malformed. The submitted values are loaded onto the object that the lookup returned, and
// nothing is stored until the final handler saves it.
Result<> CollectionUpdate(core::RequestEvent& e) {
  auto collection = e.app.FindCollectionByNameOrId(e.Request->PathValue("collection"));
  if (!collection) return Fail(e.NotFoundError("", collection.error()));
  auto body = BodyObject(e, "Failed to load the submitted data due to invalid formatting.");
  if (!body) return Fail(body.error());
  if (auto r = (*collection)->FromJSON(*body); !r) {
    return Fail(e.BadRequestError("Failed to load the submitted data due to invalid formatting.",
                                  r.error()));
  }
  core::CollectionRequestEvent event(e.app);
  InitEvent(event, e, std::move(*collection));
  return e.app.OnCollectionUpdateRequest().Trigger(
      event, [](core::CollectionRequestEvent& ev) { return SaveAndAnswer(ev, "update"); });
}

// Deletes first and looks for a cause only if that fails. The references are therefore a hint,
// which is why the message says "probably", and the actual error is passed along with it.
Result<> CollectionDelete(core::RequestEvent& e) {
  auto collection = CachedPathCollection(e);
  if (!collection) return Fail(collection.error());
  core::CollectionRequestEvent event(e.app);
  InitEvent(event, e, std::move(*collection));
  return e.app.OnCollectionDeleteRequest().Trigger(
      event, [](core::CollectionRequestEvent& ev) -> Result<> {
        auto deleted = ev.app.Delete(ev.collection);
        if (deleted) return ev.NoContent(204);
        std::string message = "Failed to delete collection";
        auto refs = ev.app.FindCachedCollectionReferences(*ev.collection, {ev.collection->Id});
        // If the lookup fails or finds nothing, the short message is used. With references from
        // posts and comments, the text ends in "probably due to existing reference in posts,
        // comments".
        if (refs && !refs->empty()) {
          std::string names;
          for (const auto& [ref, fields] : *refs) {
            if (!names.empty()) names += ", ";
            names += ref->Name;
          }
          message += " probably due to existing reference in " + names;
        }
        return Fail(ev.BadRequestError(message, deleted.error()));
      });
}

// Works directly on the cached collection without copying it, and triggers no request hook here,
// unlike the delete route.
Result<> CollectionTruncate(core::RequestEvent& e) {
  auto collection = e.app.FindCachedCollectionByNameOrId(e.Request->PathValue("collection"));
  if (!collection) return Fail(e.NotFoundError("", collection.error()));
  // Has to be tested before truncating, so that a view gets a message of its own rather than the
  // one about cascade references.
  if ((*collection)->IsView()) {
    return Fail(e.BadRequestError(
        "View collections cannot be truncated since they don't store their own records."));
  }
  if (auto r = e.app.TruncateCollection(**collection); !r) {
    return Fail(e.BadRequestError(
        "Failed to truncate collection (most likely due to required cascade delete record "
        "references).",
        r.error()));
  }
  return e.NoContent(204);
}

// Checks the shape of the body by hand while filling the event, then validates, then triggers the
// hook. A wrong type is a bad request at once, whereas a missing, null or empty list becomes a
// "required" error on the collections field.
Result<> CollectionsImport(core::RequestEvent& e) {
  json::object body;
  if (auto r = e.BindBody(body); !r) {
    return Fail(FirstApiError(
        {r.error(),
         e.BadRequestError("An error occurred while loading the submitted data.", r.error())}));
  }
  core::CollectionsImportRequestEvent event(e.app);
  event.ShareRequestOf(e);
  validation::Collector errors;
  const json::value* list = body.if_contains("collections");
  if (list && !list->is_null() && !list->is_array()) {
    return Fail(e.BadRequestError("An error occurred while loading the submitted data."));
  }
  if (list && list->is_array()) {
    for (const auto& item : list->get_array()) {
      if (!item.is_object()) {
        return Fail(e.BadRequestError("An error occurred while loading the submitted data."));
      }
      event.collections_data.push_back(item.get_object());
    }
  }
  // Absent and null both leave missing collections alone; a text such as "true" or a number is
  // refused instead of being converted, as the flag decides about deletion.
  if (const json::value* flag = body.if_contains("deleteMissing")) {
    if (!flag->is_bool() && !flag->is_null()) {
      return Fail(e.BadRequestError("An error occurred while loading the submitted data."));
    }
    event.delete_missing = flag->is_bool() && flag->get_bool();
  }
  if (event.collections_data.empty()) errors.Add("collections", validation::Required());
  // Returns before the hook, so hooks and the import never start from an empty list.
  if (auto r = ValidatedBody(e, errors.Finish()); !r) return r;

  return e.app.OnCollectionsImportRequest().Trigger(
      event, [](core::CollectionsImportRequestEvent& ev) -> Result<> {
        auto imported = ev.app.ImportCollections(ev.collections_data, ev.delete_missing);
        if (imported) return ev.NoContent(204);
        // An error that already carries data fit for the client is passed on as it is. Any other
        // would lose its cause in the answer, so its raw text is wrapped below as a field error on
        // "collections".
        if (!router::SafeErrorData(imported.error()).empty()) {
          return Fail(ev.BadRequestError("Failed to import collections.", imported.error()));
        }
        validation::Collector wrapped;
        wrapped.Add("collections",
                    validation::FieldError{"validation_collections_import_failure",
                                           "Failed to import the collections configuration. Raw "
                                           "error:\n" +
                                               imported.error().Message()});
        return Fail(ev.BadRequestError("Failed to import collections.", wrapped.Finish().error()));
      });
}

// Gives the client a template for each of the three types without saving anything.
Result<> CollectionScaffolds(core::RequestEvent& e) {
  json::object body;
  for (const char* type : {"base", "auth", "view"}) {
    auto collection = core::NewCollection(type, "");
    // The template must not carry an id, or every collection made from the same answer would be
    // submitted with the same one.
    collection->Id.clear();
    body[type] = collection->ToJSON();
  }
  return e.JSON(200, body);
}

}  // namespace kd::apis
