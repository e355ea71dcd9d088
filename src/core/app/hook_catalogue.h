// The catalogue of the application's hooks: one line per hook, its accessor name and its event.
// Plain hooks are returned as they are; tagged hooks are returned as views filtered by the tags
// given to the accessor. The App accessors and the hook storage are both generated from these
// lists, so a hook is added in one place.
#pragma once

// Two X-macros hold pairs of a hook name and its event type, and each use passes in a macro that
// turns one pair into code. Everything generated from a list therefore covers the same hooks with
// the same event types. The lists put no separator between entries, so the macro passed in has to
// supply its own punctuation, and the expansion follows the order written here. The event type is
// spelled out because it doesn't follow from the name: both backup hooks take BackupEvent, and the
// view, create, update and delete requests for collections share CollectionRequestEvent. A name
// stands in one of the two lists, not in both.
#define KD_PLAIN_HOOKS(X)                                      \
  X(OnBootstrap, BootstrapEvent)                               \
  X(OnServe, ServeEvent)                                       \
  X(OnTerminate, TerminateEvent)                               \
  X(OnBackupCreate, BackupEvent)                               \
  X(OnBackupRestore, BackupEvent)                              \
  X(OnMailerSend, MailerEvent)                                 \
  X(OnRealtimeConnectRequest, RealtimeConnectRequestEvent)     \
  X(OnRealtimeMessageSend, RealtimeMessageEvent)               \
  X(OnRealtimeSubscribeRequest, RealtimeSubscribeRequestEvent) \
  X(OnSettingsListRequest, SettingsListRequestEvent)           \
  X(OnSettingsUpdateRequest, SettingsUpdateRequestEvent)       \
  X(OnSettingsReload, SettingsReloadEvent)                     \
  X(OnCollectionsListRequest, CollectionsListRequestEvent)     \
  X(OnCollectionViewRequest, CollectionRequestEvent)           \
  X(OnCollectionCreateRequest, CollectionRequestEvent)         \
  X(OnCollectionUpdateRequest, CollectionRequestEvent)         \
  X(OnCollectionDeleteRequest, CollectionRequestEvent)         \
  X(OnCollectionsImportRequest, CollectionsImportRequestEvent) \
  X(OnBatchRequest, BatchRequestEvent)

// Each line but the last must end in a backslash. A // comment can't stand between entries: lines
// are joined before comments are removed, so it would swallow the rest of the list. An event type
// can't hold a bare comma, which would split it into two macro arguments. The model, record and
// collection families repeat one pattern: a validate hook, then for create, update and delete a
// base, an Execute, an After...Success and an After...Error hook, the last with an error event
// type of its own. OnRecordRequestOTPRequest takes RecordCreateOTPRequestEvent, so an event name
// can't be derived from its hook.
#define KD_TAGGED_HOOKS(X)                                                       \
  X(OnModelValidate, ModelEvent)                                                 \
  X(OnModelCreate, ModelEvent)                                                   \
  X(OnModelCreateExecute, ModelEvent)                                            \
  X(OnModelAfterCreateSuccess, ModelEvent)                                       \
  X(OnModelAfterCreateError, ModelErrorEvent)                                    \
  X(OnModelUpdate, ModelEvent)                                                   \
  X(OnModelUpdateExecute, ModelEvent)                                            \
  X(OnModelAfterUpdateSuccess, ModelEvent)                                       \
  X(OnModelAfterUpdateError, ModelErrorEvent)                                    \
  X(OnModelDelete, ModelEvent)                                                   \
  X(OnModelDeleteExecute, ModelEvent)                                            \
  X(OnModelAfterDeleteSuccess, ModelEvent)                                       \
  X(OnModelAfterDeleteError, ModelErrorEvent)                                    \
  X(OnRecordEnrich, RecordEnrichEvent)                                           \
  X(OnRecordValidate, RecordEvent)                                               \
  X(OnRecordCreate, RecordEvent)                                                 \
  X(OnRecordCreateExecute, RecordEvent)                                          \
  X(OnRecordAfterCreateSuccess, RecordEvent)                                     \
  X(OnRecordAfterCreateError, RecordErrorEvent)                                  \
  X(OnRecordUpdate, RecordEvent)                                                 \
  X(OnRecordUpdateExecute, RecordEvent)                                          \
  X(OnRecordAfterUpdateSuccess, RecordEvent)                                     \
  X(OnRecordAfterUpdateError, RecordErrorEvent)                                  \
  X(OnRecordDelete, RecordEvent)                                                 \
  X(OnRecordDeleteExecute, RecordEvent)                                          \
  X(OnRecordAfterDeleteSuccess, RecordEvent)                                     \
  X(OnRecordAfterDeleteError, RecordErrorEvent)                                  \
  X(OnCollectionValidate, CollectionEvent)                                       \
  X(OnCollectionCreate, CollectionEvent)                                         \
  X(OnCollectionCreateExecute, CollectionEvent)                                  \
  X(OnCollectionAfterCreateSuccess, CollectionEvent)                             \
  X(OnCollectionAfterCreateError, CollectionErrorEvent)                          \
  X(OnCollectionUpdate, CollectionEvent)                                         \
  X(OnCollectionUpdateExecute, CollectionEvent)                                  \
  X(OnCollectionAfterUpdateSuccess, CollectionEvent)                             \
  X(OnCollectionAfterUpdateError, CollectionErrorEvent)                          \
  X(OnCollectionDelete, CollectionEvent)                                         \
  X(OnCollectionDeleteExecute, CollectionEvent)                                  \
  X(OnCollectionAfterDeleteSuccess, CollectionEvent)                             \
  X(OnCollectionAfterDeleteError, CollectionErrorEvent)                          \
  X(OnMailerRecordPasswordResetSend, MailerRecordEvent)                          \
  X(OnMailerRecordVerificationSend, MailerRecordEvent)                           \
  X(OnMailerRecordEmailChangeSend, MailerRecordEvent)                            \
  X(OnMailerRecordOTPSend, MailerRecordEvent)                                    \
  X(OnMailerRecordAuthAlertSend, MailerRecordEvent)                              \
  X(OnFileDownloadRequest, FileDownloadRequestEvent)                             \
  X(OnFileTokenRequest, FileTokenRequestEvent)                                   \
  X(OnRecordAuthRequest, RecordAuthRequestEvent)                                 \
  X(OnRecordAuthWithPasswordRequest, RecordAuthWithPasswordRequestEvent)         \
  X(OnRecordAuthWithOAuth2Request, RecordAuthWithOAuth2RequestEvent)             \
  X(OnRecordAuthRefreshRequest, RecordAuthRefreshRequestEvent)                   \
  X(OnRecordAuthWithOTPRequest, RecordAuthWithOTPRequestEvent)                   \
  X(OnRecordRequestPasswordResetRequest, RecordRequestPasswordResetRequestEvent) \
  X(OnRecordConfirmPasswordResetRequest, RecordConfirmPasswordResetRequestEvent) \
  X(OnRecordRequestVerificationRequest, RecordRequestVerificationRequestEvent)   \
  X(OnRecordConfirmVerificationRequest, RecordConfirmVerificationRequestEvent)   \
  X(OnRecordRequestEmailChangeRequest, RecordRequestEmailChangeRequestEvent)     \
  X(OnRecordConfirmEmailChangeRequest, RecordConfirmEmailChangeRequestEvent)     \
  X(OnRecordRequestOTPRequest, RecordCreateOTPRequestEvent)                      \
  X(OnRecordsListRequest, RecordsListRequestEvent)                               \
  X(OnRecordViewRequest, RecordRequestEvent)                                     \
  X(OnRecordCreateRequest, RecordRequestEvent)                                   \
  X(OnRecordUpdateRequest, RecordRequestEvent)                                   \
  X(OnRecordDeleteRequest, RecordRequestEvent)
