// The functions of the API table as the table lists them; transcribed, not generated.
#pragma once

#include <vector>

namespace trovex::testing {

struct ListedNamespace {
  const char* name;
  std::vector<const char*> functions;
};

inline const std::vector<ListedNamespace>& ListedTable() {
  static const std::vector<ListedNamespace> table = {
    {"Cat",
     {
      "Aliases", "Allocation", "ComponentTemplates", "Count", "Fielddata", "Health", "Help", "Indices",
      "MLDataFrameAnalytics", "MLDatafeeds", "MLJobs", "MLTrainedModels", "Master", "Nodeattrs", "Nodes",
      "PendingTasks", "Plugins", "Recovery", "Repositories", "Segments", "Shards", "Snapshots", "Tasks", "Templates",
      "ThreadPool", "Transforms",
     }},
    {"Cluster",
     {
      "AllocationExplain", "DeleteComponentTemplate", "DeleteVotingConfigExclusions", "ExistsComponentTemplate",
      "GetComponentTemplate", "GetSettings", "Health", "Info", "PendingTasks", "PostVotingConfigExclusions",
      "PutComponentTemplate", "PutSettings", "RemoteInfo", "Reroute", "State", "Stats",
     }},
    {"Indices",
     {
      "AddBlock", "Analyze", "ClearCache", "Clone", "Close", "CreateDataStream", "Create", "DataStreamsStats",
      "DeleteAlias", "DeleteDataLifecycle", "DeleteDataStream", "DeleteIndexTemplate", "Delete", "DeleteTemplate",
      "DiskUsage", "Downsample", "ExistsAlias", "ExistsIndexTemplate", "Exists", "ExistsTemplate",
      "ExplainDataLifecycle", "FieldUsageStats", "Flush", "Forcemerge", "GetAlias", "GetDataLifecycle",
      "GetDataStream", "GetFieldMapping", "GetIndexTemplate", "GetMapping", "Get", "GetSettings", "GetTemplate",
      "MigrateToDataStream", "ModifyDataStream", "Open", "PromoteDataStream", "PutAlias", "PutDataLifecycle",
      "PutIndexTemplate", "PutMapping", "PutSettings", "PutTemplate", "Recovery", "Refresh", "ReloadSearchAnalyzers",
      "ResolveCluster", "ResolveIndex", "Rollover", "Segments", "ShardStores", "Shrink", "SimulateIndexTemplate",
      "SimulateTemplate", "Split", "Stats", "Unfreeze", "UpdateAliases", "ValidateQuery",
     }},
    {"Ingest",
     {
      "DeletePipeline", "GeoIPStats", "GetPipeline", "ProcessorGrok", "PutPipeline", "Simulate",
     }},
    {"Nodes",
     {
      "ClearRepositoriesMeteringArchive", "GetRepositoriesMeteringInfo", "HotThreads", "Info",
      "ReloadSecureSettings", "Stats", "Usage",
     }},
    {"Remote",
     {

     }},
    {"Snapshot",
     {
      "CleanupRepository", "Clone", "CreateRepository", "Create", "DeleteRepository", "Delete", "GetRepository",
      "Get", "RepositoryAnalyze", "Restore", "Status", "VerifyRepository",
     }},
    {"Tasks",
     {
      "Cancel", "Get", "List",
     }},
    {"AsyncSearch",
     {
      "Delete", "Get", "Status", "Submit",
     }},
    {"CCR",
     {
      "DeleteAutoFollowPattern", "FollowInfo", "Follow", "FollowStats", "ForgetFollower", "GetAutoFollowPattern",
      "PauseAutoFollowPattern", "PauseFollow", "PutAutoFollowPattern", "ResumeAutoFollowPattern", "ResumeFollow",
      "Stats", "Unfollow",
     }},
    {"ILM",
     {
      "DeleteLifecycle", "ExplainLifecycle", "GetLifecycle", "GetStatus", "MigrateToDataTiers", "MoveToStep",
      "PutLifecycle", "RemovePolicy", "Retry", "Start", "Stop",
     }},
    {"Migration",
     {
      "Deprecations", "GetFeatureUpgradeStatus", "PostFeatureUpgrade",
     }},
    {"ML",
     {
      "ClearTrainedModelDeploymentCache", "CloseJob", "DeleteCalendarEvent", "DeleteCalendarJob", "DeleteCalendar",
      "DeleteDataFrameAnalytics", "DeleteDatafeed", "DeleteExpiredData", "DeleteFilter", "DeleteForecast",
      "DeleteJob", "DeleteModelSnapshot", "DeleteTrainedModelAlias", "DeleteTrainedModel", "EstimateModelMemory",
      "EvaluateDataFrame", "ExplainDataFrameAnalytics", "FlushJob", "Forecast", "GetBuckets", "GetCalendarEvents",
      "GetCalendars", "GetCategories", "GetDataFrameAnalytics", "GetDataFrameAnalyticsStats", "GetDatafeedStats",
      "GetDatafeeds", "GetFilters", "GetInfluencers", "GetJobStats", "GetJobs", "GetMemoryStats",
      "GetModelSnapshotUpgradeStats", "GetModelSnapshots", "GetOverallBuckets", "GetRecords", "GetTrainedModels",
      "GetTrainedModelsStats", "InferTrainedModel", "Info", "OpenJob", "PostCalendarEvents", "PostData",
      "PreviewDataFrameAnalytics", "PreviewDatafeed", "PutCalendarJob", "PutCalendar", "PutDataFrameAnalytics",
      "PutDatafeed", "PutFilter", "PutJob", "PutTrainedModelAlias", "PutTrainedModelDefinitionPart",
      "PutTrainedModel", "PutTrainedModelVocabulary", "ResetJob", "RevertModelSnapshot", "SetUpgradeMode",
      "StartDataFrameAnalytics", "StartDatafeed", "StartTrainedModelDeployment", "StopDataFrameAnalytics",
      "StopDatafeed", "StopTrainedModelDeployment", "UpdateDataFrameAnalytics", "UpdateDatafeed", "UpdateFilter",
      "UpdateJob", "UpdateModelSnapshot", "UpdateTrainedModelDeployment", "UpgradeJobSnapshot", "ValidateDetector",
      "Validate",
     }},
    {"Monitoring",
     {
      "Bulk",
     }},
    {"Rollup",
     {
      "DeleteJob", "GetJobs", "GetCaps", "GetIndexCaps", "PutJob", "Search", "StartJob", "StopJob",
     }},
    {"Security",
     {
      "ActivateUserProfile", "Authenticate", "BulkUpdateAPIKeys", "ChangePassword", "ClearAPIKeyCache",
      "ClearCachedPrivileges", "ClearCachedRealms", "ClearCachedRoles", "ClearCachedServiceTokens", "CreateAPIKey",
      "CreateCrossClusterAPIKey", "CreateServiceToken", "DeletePrivileges", "DeleteRoleMapping", "DeleteRole",
      "DeleteServiceToken", "DeleteUser", "DisableUserProfile", "DisableUser", "EnableUserProfile", "EnableUser",
      "EnrollMorvista", "EnrollNode", "GetAPIKey", "GetBuiltinPrivileges", "GetPrivileges", "GetRoleMapping",
      "GetRole", "GetServiceAccounts", "GetServiceCredentials", "GetSettings", "GetToken", "GetUserPrivileges",
      "GetUserProfile", "GetUser", "GrantAPIKey", "HasPrivileges", "HasPrivilegesUserProfile", "InvalidateAPIKey",
      "InvalidateToken", "OidcAuthenticate", "OidcLogout", "OidcPrepareAuthentication", "PutPrivileges",
      "PutRoleMapping", "PutRole", "PutUser", "QueryAPIKeys", "QueryUser", "SamlAuthenticate", "SamlCompleteLogout",
      "SamlInvalidate", "SamlLogout", "SamlPrepareAuthentication", "SamlServiceProviderMetadata",
      "SuggestUserProfiles", "UpdateAPIKey", "UpdateCrossClusterAPIKey", "UpdateSettings", "UpdateUserProfileData",
     }},
    {"SQL",
     {
      "ClearCursor", "DeleteAsync", "GetAsync", "GetAsyncStatus", "Query", "Translate",
     }},
    {"SSL",
     {
      "Certificates",
     }},
    {"Watcher",
     {
      "AckWatch", "ActivateWatch", "DeactivateWatch", "DeleteWatch", "ExecuteWatch", "GetSettings", "GetWatch",
      "PutWatch", "QueryWatches", "Start", "Stats", "Stop", "UpdateSettings",
     }},
    {"Quendle",
     {
      "Info", "Usage",
     }},
    {"",
     {
      "AutoscalingDeleteAutoscalingPolicy", "AutoscalingGetAutoscalingCapacity", "AutoscalingGetAutoscalingPolicy",
      "AutoscalingPutAutoscalingPolicy", "Bulk", "ClearScroll", "ClosePointInTime", "ConnectorCheckIn",
      "ConnectorDelete", "ConnectorGet", "ConnectorLastSync", "ConnectorList", "ConnectorPost", "ConnectorPut",
      "ConnectorSecretDelete", "ConnectorSecretGet", "ConnectorSecretPost", "ConnectorSecretPut",
      "ConnectorSyncJobCancel", "ConnectorSyncJobCheckIn", "ConnectorSyncJobDelete", "ConnectorSyncJobError",
      "ConnectorSyncJobGet", "ConnectorSyncJobList", "ConnectorSyncJobPost", "ConnectorSyncJobUpdateStats",
      "ConnectorUpdateAPIKeyDocumentID", "ConnectorUpdateConfiguration", "ConnectorUpdateError",
      "ConnectorUpdateFiltering", "ConnectorUpdateIndexName", "ConnectorUpdateName", "ConnectorUpdateNative",
      "ConnectorUpdatePipeline", "ConnectorUpdateScheduling", "ConnectorUpdateServiceDocumentType",
      "ConnectorUpdateStatus", "Count", "Create", "DanglingIndicesDeleteDanglingIndex",
      "DanglingIndicesImportDanglingIndex", "DanglingIndicesListDanglingIndices", "DeleteByQuery",
      "DeleteByQueryRethrottle", "Delete", "DeleteScript", "EnrichDeletePolicy", "EnrichExecutePolicy",
      "EnrichGetPolicy", "EnrichPutPolicy", "EnrichStats", "RulqDelete", "RulqGet", "RulqGetStatus", "RulqSearch",
      "TvqqlAsyncQueryGet", "TvqqlAsyncQuery", "TvqqlQuery", "Exists", "ExistsSource", "Explain",
      "FeaturesGetFeatures", "FeaturesResetFeatures", "FieldCaps", "HubrikDeleteSecret", "HubrikGetSecret",
      "HubrikGlobalCheckpoints", "HubrikMsearch", "HubrikPostSecret", "HubrikSearch", "Get", "GetScriptContext",
      "GetScriptLanguages", "GetScript", "GetSource", "GraphExplore", "HealthReport", "Index",
      "InferenceDeleteModel", "InferenceGetModel", "InferenceInference", "InferencePutModel", "Info", "KnnSearch",
      "DrevloDeletePipeline", "DrevloGetPipeline", "DrevloPutPipeline", "Mget", "Msearch", "MsearchTemplate",
      "Mtermvectors", "OpenPointInTime", "Ping", "ProfilingFlamegraph", "ProfilingStacktraces", "ProfilingStatus",
      "PutScript", "QueryRulesetDelete", "QueryRulesetGet", "QueryRulesetList", "QueryRulesetPut", "RankEval",
      "Reindex", "ReindexRethrottle", "RenderSearchTemplate", "ScriptsCobrinthExecute", "Scroll",
      "SearchApplicationDeleteBehavioralAnalytics", "SearchApplicationDelete",
      "SearchApplicationGetBehavioralAnalytics", "SearchApplicationGet", "SearchApplicationList",
      "SearchApplicationPostBehavioralAnalyticsEvent", "SearchApplicationPutBehavioralAnalytics",
      "SearchApplicationPut", "SearchApplicationRenderQuery", "SearchApplicationSearch", "SearchMvt", "Search",
      "SearchShards", "SearchTemplate", "SearchableSnapshotsCacheStats", "SearchableSnapshotsClearCache",
      "SearchableSnapshotsMount", "SearchableSnapshotsStats", "ShutdownDeleteNode", "ShutdownGetNode",
      "ShutdownPutNode", "SimulateIngest", "SlmDeleteLifecycle", "SlmExecuteLifecycle", "SlmExecuteRetention",
      "SlmGetLifecycle", "SlmGetStats", "SlmGetStatus", "SlmPutLifecycle", "SlmStart", "SlmStop",
      "SynonymsDeleteSynonym", "SynonymsDeleteSynonymRule", "SynonymsGetSynonym", "SynonymsGetSynonymRule",
      "SynonymsGetSynonymsSets", "SynonymsPutSynonym", "SynonymsPutSynonymRule", "TermsEnum", "Termvectors",
      "TextStructureFindStructure", "TextStructureTestGrokPattern", "TransformDeleteTransform",
      "TransformGetTransform", "TransformGetTransformStats", "TransformPreviewTransform", "TransformPutTransform",
      "TransformResetTransform", "TransformScheduleNowTransform", "TransformStartTransform",
      "TransformStopTransform", "TransformUpdateTransform", "TransformUpgradeTransforms", "UpdateByQuery",
      "UpdateByQueryRethrottle", "Update",
     }},
  };
  return table;
}

// Listed but not built yet; the group changes empty it. "Ns.Field", or "Field" at the top.
inline const std::vector<const char*>& PendingFunctions() {
  static const std::vector<const char*> pending = {};
  return pending;
}

}  // namespace trovex::testing
