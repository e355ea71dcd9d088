/*
 * Builds the HTTP router of the application. NewRouter sets how the event of a request is made,
 * binds the middlewares common to all routes, then registers the routes in groups by path prefix.
 * A route runs under the middlewares of the router and of its groups, to which it adds its own, or
 * from which some are unbound by id. Access is therefore decided by where a route is registered as
 * well as by its own Bind calls. The router is returned before its mux is built, so the caller can
 * still add to it.
 */
#include "apis/router.h"

#include "apis/admin.h"
#include "apis/backups_api.h"
#include "apis/batch.h"
#include "apis/files_api.h"
#include "apis/health.h"
#include "apis/middlewares.h"
#include "apis/oauth2_redirect.h"
#include "apis/rate_limit.h"
#include "apis/realtime.h"
#include "apis/record_auth.h"
#include "apis/record_auth_flows.h"
#include "apis/record_crud.h"
#include "apis/settings_test_email.h"
#include "apis/settings_test_s3.h"

namespace kd::apis {

namespace {

// The collection rate limit of a route: the collection of the path parameter with the tags.
Middleware CollectionLimit(std::vector<std::string> tags) {
  // The name must match the {collection} placeholder of the route patterns below, since the limit
  // finds its collection through that path parameter.
  return CollectionPathRateLimit("collection", std::move(tags));
}

}  // namespace

std::shared_ptr<AppRouter> NewRouter(const core::App& app) {
  // The factory keeps its own copy of app, because it runs for requests that arrive long after the
  // reference passed to NewRouter may be gone. The cleanup function is empty: the unique_ptr
  // already frees the event.
  auto r = std::make_shared<AppRouter>([app](http::ResponseWriter&, http::Request&) {
    return std::make_pair(std::make_unique<core::RequestEvent>(app), AppRouter::EventCleanupFunc{});
  });
  // Run by priority, not in this order.
  r->Bind(ActivityLogger(), PanicRecover(), RateLimit(), LoadAuthToken(), SecurityHeaders(),
          BodyLimit(kDefaultMaxBodySize));

  // Every route of the API, area by area. Paths that no route matches answer the JSON 404.
  auto& api = r->Group("/api");

  api.GET("/health", HealthCheck);

  // Bound on the group, so a settings route added here later requires a superuser too.
  auto& settings = api.Group("/settings").Bind(RequireSuperuserAuth());
  settings.GET("", SettingsList);
  settings.PATCH("", SettingsUpdate);
  settings.POST("/test/s3", SettingsTestS3);
  settings.POST("/test/email", SettingsTestEmail);
  settings.POST("/apple/generate-client-secret", SettingsAppleClientSecret);

  // This group manages the collections themselves. The records and auth groups below share its
  // path prefix but are created from api, not from this group, so its superuser check does not
  // reach them.
  auto& collections = api.Group("/collections").Bind(RequireSuperuserAuth());
  collections.GET("", CollectionsList);
  collections.POST("", CollectionCreate);
  collections.GET("/{collection}", CollectionView);
  collections.PATCH("/{collection}", CollectionUpdate);
  collections.DELETE("/{collection}", CollectionDelete);
  collections.DELETE("/{collection}/truncate", CollectionTruncate);
  collections.PUT("/import", CollectionsImport);
  collections.GET("/meta/scaffolds", CollectionScaffolds);

  auto& records = api.Group("/collections/{collection}/records");
  records.Unbind(kRateLimitMiddlewareId);  // each handler applies the collection's own limits
  records.GET("", RecordsList);
  records.GET("/{id}", RecordView);
  // RecordCreate, RecordUpdate and RecordDelete are called once, here, and what they return is the
  // handler; RecordsList and RecordView are handlers themselves.
  records.POST("", RecordCreate()).Bind(DynamicCollectionBodyLimit());
  records.PATCH("/{id}", RecordUpdate()).Bind(DynamicCollectionBodyLimit());
  records.DELETE("/{id}", RecordDelete());

  // No check is bound on this group, so each route must bring its own. The password, OAuth2 and
  // OTP sign-ins carry the shared "auth" tag beside their own; request-otp and auth-refresh carry
  // only their own.
  auto& auth = api.Group("/collections/{collection}");
  auth.GET("/auth-methods", RecordAuthMethods).Bind(CollectionLimit({"listAuthMethods"}));
  auth.POST("/auth-refresh", RecordAuthRefresh)
      .Bind(CollectionLimit({"authRefresh"}), RequireSameCollectionContextAuth());
  auth.POST("/auth-with-password", RecordAuthWithPassword)
      .Bind(CollectionLimit({"authWithPassword", "auth"}));
  auth.POST("/auth-with-oauth2", RecordAuthWithOAuth2)
      .Bind(CollectionLimit({"authWithOAuth2", "auth"}));
  auth.POST("/request-otp", RecordRequestOTP).Bind(CollectionLimit({"requestOTP"}));
  auth.POST("/auth-with-otp", RecordAuthWithOTP).Bind(CollectionLimit({"authWithOTP", "auth"}));
  auth.POST("/request-password-reset", RecordRequestPasswordReset)
      .Bind(CollectionLimit({"requestPasswordReset"}));
  auth.POST("/confirm-password-reset", RecordConfirmPasswordReset)
      .Bind(CollectionLimit({"confirmPasswordReset"}));
  auth.POST("/request-verification", RecordRequestVerification)
      .Bind(CollectionLimit({"requestVerification"}));
  auth.POST("/confirm-verification", RecordConfirmVerification)
      .Bind(CollectionLimit({"confirmVerification"}));
  auth.POST("/request-email-change", RecordRequestEmailChange)
      .Bind(CollectionLimit({"requestEmailChange"}), RequireSameCollectionContextAuth());
  auth.POST("/confirm-email-change", RecordConfirmEmailChange)
      .Bind(CollectionLimit({"confirmEmailChange"}));
  auth.POST("/impersonate/{id}", RecordAuthImpersonate).Bind(RequireSuperuserAuth());

  auto& logs = api.Group("/logs").Bind(RequireSuperuserAuth(), SkipSuccessActivityLog());
  logs.GET("", LogsList);
  logs.GET("/stats", LogsStats);
  logs.GET("/{id}", LogView);

  // Downloads check their file token themselves; uploads have no body limit.
  auto& backups = api.Group("/backups");
  // The superuser check is bound route by route, because on the group it would also cover the
  // download, which has to work with a file token alone.
  backups.GET("", BackupsList).Bind(RequireSuperuserAuth());
  backups.POST("", BackupCreate).Bind(RequireSuperuserAuth());
  backups.POST("/upload", BackupUpload).Bind(RequireSuperuserAuth(), BodyLimit(0));
  backups.GET("/{key}", BackupDownload);
  backups.DELETE("/{key}", BackupDelete).Bind(RequireSuperuserAuth());
  backups.POST("/{key}/restore", BackupRestore).Bind(RequireSuperuserAuth());

  auto& crons = api.Group("/crons").Bind(RequireSuperuserAuth());
  crons.GET("", CronsList);
  crons.POST("/{id}", CronRun);

  // Without the auth middleware: the handler answers a missing record with its own 401.
  auto& files = api.Group("/files");
  files.POST("/token", FileToken);
  files.GET("/{collection}/{recordId}/{filename}", FileDownload).Bind(CollectionLimit({"file"}));

  // The handler applies the batch settings' own body limit.
  api.POST("/batch", BatchTransaction).Unbind(kBodyLimitMiddlewareId);

  api.GET("/oauth2-redirect", OAuth2Redirect).Bind(SkipSuccessActivityLog());
  api.POST("/oauth2-redirect", OAuth2Redirect).Bind(SkipSuccessActivityLog());

  auto& realtime = api.Group("/realtime");
  realtime.GET("", RealtimeConnect).Bind(SkipSuccessActivityLog());
  realtime.POST("", RealtimeSetSubscriptions);
  // This acts on the application, not on the router, so a second NewRouter call for the same app
  // runs it again.
  BindRealtimeBroadcasts(app);
  return r;
}

}  // namespace kd::apis
