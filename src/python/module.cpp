// The extension module orvex_ai_py: its init function and the one registration table.
#include "python/bridge/module.hpp"

namespace orvex::pyapi {

// Descriptors of the area files, in table order.
// json_functions.cpp
extern const py::Function normalize_for_json;
extern const py::Function dumps_http_json;

// urls_utils.cpp
extern const py::Function normalize_backend_base;
extern const py::Function normalize_inference_base;
extern const py::Function make_container_url;
extern const py::Function validate_container_url;
extern const py::Function backend_url_base;
extern const py::Function backend_url_api;
extern const py::Function backend_url_orvex_research_base;
extern const py::Function backend_url_orvex_research_openai;
extern const py::Function backend_url_orvex_research_anthropic;
extern const py::Function frontend_url_base;
extern const py::Function join_url;
extern const py::Function local_backend_url;
extern const py::Function backend_health_url;
extern const py::Function backend_me_url;
extern const py::Function backend_demo_keys_url;
extern const py::Function strip_json_comments;
extern const py::Function create_and_write_json;
extern const py::Function load_json_to_dict;
extern const py::Function repo_root;
extern const py::Function orvex_home_dir;
extern const py::Function orvex_user_config_path;
extern const py::Function orvex_container_config_path;
extern const py::Function orvex_bin_dir;
extern const py::Function is_file_type;
extern const py::Function validate_file_type;
extern const py::Function is_hidden_path;
extern const py::Function get_bin_path;
extern const py::Function get_home_config_file_paths;
extern const py::Function find_config_path;
extern const py::Function compute_import_paths;
extern const py::Function cleanup_paths;
extern const py::Function ensure_private_dir;
extern const py::Function write_private_text;
extern const py::Function write_private_json;
extern const py::Function should_filter_log_line;

// auth.cpp
extern const py::Function get_api_key;
extern const py::Function get_api_key_from_env;
extern const py::Function get_or_mint_api_key;
extern const py::Function init_device_auth;
extern const py::Function poll_device_token;
extern const py::Function mint_demo_key;
extern const py::Function mask_str;
extern const py::Function auth_config_dir;
extern const py::Function auth_config_path;
extern const py::Function auth_load_credentials;
extern const py::Function auth_store_credentials;
extern const py::Function auth_store_credentials_atomic;
extern const py::Function auth_load_user_env;
extern const py::Function auth_load_user_config;
extern const py::Function auth_save_user_config;
extern const py::Function auth_update_user_config;

// http_client.cpp
struct HttpClientPy;
extern const py::Class<HttpClientPy> HttpClient;

// streaming.cpp
extern const py::Function poll_events;
struct SseIteratorPy;
extern const py::Class<SseIteratorPy> SseEventIterator;
extern const py::Function stream_sse_events;
struct StreamConfigPy;
extern const py::Class<StreamConfigPy> StreamConfig;
struct StreamEndpointsPy;
extern const py::Class<StreamEndpointsPy> StreamEndpoints;
struct JobStreamerPy;
extern const py::Class<JobStreamerPy> JobStreamer;

// api.cpp
extern const py::Function optimization_route_offline_jobs_base;
extern const py::Function optimization_route_offline_job_path;
extern const py::Function optimization_route_offline_job_subpath;
extern const py::Function optimization_route_online_sessions_base;
extern const py::Function optimization_route_online_session_path;
extern const py::Function optimization_route_online_session_subpath;
extern const py::Function optimization_route_policy_systems_base;
extern const py::Function optimization_route_policy_system_path;
extern const py::Function optimization_route_gepa_api_version;
extern const py::Function optimization_route_mipro_api_version;
extern const py::Function optimization_route_eval_api_version;
extern const py::Function calculate_backoff;
struct OrvexClientPy;
extern const py::Class<OrvexClientPy> OrvexClient;

// jobs.cpp
struct JobLifecyclePy;
extern const py::Class<JobLifecyclePy> JobLifecycle;
extern const py::Function job_status_is_terminal;
extern const py::Function job_status_from_str;

// config.cpp
extern const py::Function deep_update;
extern const py::Function parse_toml;
extern const py::Function load_toml;
extern const py::Function deep_merge;
extern const py::Function resolve_config_value;
extern const py::Function validate_overrides;
extern const py::Function resolve_seeds;
extern const py::Function split_train_validation;
extern const py::Function resolve_seed_spec;
extern const py::Function expand_config;
extern const py::Function expand_eval_config;
extern const py::Function expand_gepa_config;
extern const py::Function gepa_candidate_to_initial_candidate;
extern const py::Function is_minimal_config;
extern const py::Function build_prompt_learning_payload;
extern const py::Function validate_prompt_learning_config;
extern const py::Function validate_prompt_learning_config_strict;
extern const py::Function normalize_model_identifier;
extern const py::Function detect_model_provider;
extern const py::Function supported_models;

// data.cpp
extern const py::Function normalize_rubric;
extern const py::Function normalize_judgement;
extern const py::Function normalize_objective_spec;
extern const py::Function normalize_reward_observation;
extern const py::Function normalize_outcome_reward_record;
extern const py::Function normalize_event_reward_record;
extern const py::Function normalize_context_override;
extern const py::Function normalize_artifact;
extern const py::Function data_enum_values;
struct CriterionExamplePy;
struct CriterionPy;
struct RubricPy;
struct CriterionScoreDataPy;
struct RubricAssignmentPy;
struct JudgementPy;
struct ObjectiveSpecPy;
struct RewardObservationPy;
struct OutcomeObjectiveAssignmentPy;
struct EventObjectiveAssignmentPy;
struct InstanceObjectiveAssignmentPy;
struct OutcomeRewardRecordPy;
struct EventRewardRecordPy;
struct RewardAggregatesPy;
struct CalibrationExamplePy;
struct GoldExamplePy;
struct ContextOverridePy;
struct ContextOverrideStatusPy;
struct ArtifactPy;
struct ArtifactBundlePy;
extern const py::Class<CriterionExamplePy> CriterionExample;
extern const py::Class<CriterionPy> Criterion;
extern const py::Class<RubricPy> Rubric;
extern const py::Class<CriterionScoreDataPy> CriterionScoreData;
extern const py::Class<RubricAssignmentPy> RubricAssignment;
extern const py::Class<JudgementPy> Judgement;
extern const py::Class<ObjectiveSpecPy> ObjectiveSpec;
extern const py::Class<RewardObservationPy> RewardObservation;
extern const py::Class<OutcomeObjectiveAssignmentPy> OutcomeObjectiveAssignment;
extern const py::Class<EventObjectiveAssignmentPy> EventObjectiveAssignment;
extern const py::Class<InstanceObjectiveAssignmentPy> InstanceObjectiveAssignment;
extern const py::Class<OutcomeRewardRecordPy> OutcomeRewardRecord;
extern const py::Class<EventRewardRecordPy> EventRewardRecord;
extern const py::Class<RewardAggregatesPy> RewardAggregates;
extern const py::Class<CalibrationExamplePy> CalibrationExample;
extern const py::Class<GoldExamplePy> GoldExample;
extern const py::Class<ContextOverridePy> ContextOverride;
extern const py::Class<ContextOverrideStatusPy> ContextOverrideStatus;
extern const py::Class<ArtifactPy> Artifact;
extern const py::Class<ArtifactBundlePy> ArtifactBundle;

// container_deploy.cpp
extern const py::Function container_get_shared_http_client;
extern const py::Function container_reset_shared_http_client;
extern const py::Function container_deploy_from_dir;
extern const py::Function container_get_deployment_status;
extern const py::Function container_get_deployment;
extern const py::Function container_list_deployments;
struct TaskDatasetSpecPy;
extern const py::Class<TaskDatasetSpecPy> TaskDatasetSpec;
struct TaskDatasetRegistryPy;
extern const py::Class<TaskDatasetRegistryPy> TaskDatasetRegistry;

// tracing.cpp
extern const py::Function normalize_trace;
extern const py::Function normalize_llm_call_record;
extern const py::Function serialize_trace_for_http;
struct TraceUploadClientPy;
extern const py::Class<TraceUploadClientPy> TraceUploadClient;
struct TimeRecordPy;
struct MessageContentPy;
struct BaseEventFieldsPy;
struct LMCAISEventPy;
struct EnvironmentEventPy;
struct RuntimeEventPy;
struct TracingEventPy;
struct MarkovBlanketMessagePy;
struct SessionTimeStepPy;
struct SessionTracePy;
struct LLMUsagePy;
struct LLMRequestParamsPy;
struct LLMContentPartPy;
struct LLMMessagePy;
struct ToolCallSpecPy;
struct ToolCallResultPy;
struct LLMChunkPy;
struct LLMCallRecordPy;
extern const py::Class<TimeRecordPy> TimeRecord;
extern const py::Class<MessageContentPy> SessionMessageContent;
extern const py::Class<BaseEventFieldsPy> BaseEventFields;
extern const py::Class<LMCAISEventPy> LMCAISEvent;
extern const py::Class<EnvironmentEventPy> EnvironmentEvent;
extern const py::Class<RuntimeEventPy> RuntimeEvent;
extern const py::Class<TracingEventPy> TracingEvent;
extern const py::Class<MarkovBlanketMessagePy> SessionEventMarkovBlanketMessage;
extern const py::Class<SessionTimeStepPy> SessionTimeStep;
extern const py::Class<SessionTracePy> SessionTrace;
extern const py::Class<LLMUsagePy> LLMUsage;
extern const py::Class<LLMRequestParamsPy> LLMRequestParams;
extern const py::Class<LLMContentPartPy> LLMContentPart;
extern const py::Class<LLMMessagePy> LLMMessage;
extern const py::Class<ToolCallSpecPy> ToolCallSpec;
extern const py::Class<ToolCallResultPy> ToolCallResult;
extern const py::Class<LLMChunkPy> LLMChunk;
extern const py::Class<LLMCallRecordPy> LLMCallRecord;

// tracing_storage.cpp
extern const py::Function tracing_detect_provider;
extern const py::Function tracing_calculate_cost;
struct LibsqlTraceStoragePy;
extern const py::Class<LibsqlTraceStoragePy> LibsqlTraceStorage;
struct SessionTracerPy;
extern const py::Class<SessionTracerPy> SessionTracer;

// orchestration.cpp
struct MutationTypeStatsPy;
struct MutationSummaryPy;
struct SeedAnalysisPy;
struct PhaseSummaryPy;
struct StageInfoPy;
struct SeedInfoPy;
struct TokenUsagePy;
struct ProgramCandidatePy;
struct BaseJobEventPy;
struct JobEventPy;
struct CandidateEventPy;
extern const py::Class<MutationTypeStatsPy> MutationTypeStats;
extern const py::Class<MutationSummaryPy> MutationSummary;
extern const py::Class<SeedAnalysisPy> SeedAnalysis;
extern const py::Class<PhaseSummaryPy> PhaseSummary;
extern const py::Class<StageInfoPy> StageInfo;
extern const py::Class<SeedInfoPy> SeedInfo;
extern const py::Class<TokenUsagePy> TokenUsage;
extern const py::Class<ProgramCandidatePy> ProgramCandidate;
extern const py::Class<BaseJobEventPy> BaseJobEvent;
extern const py::Class<JobEventPy> JobEvent;
extern const py::Class<CandidateEventPy> CandidateEvent;
extern const py::Function parse_orchestration_event;
extern const py::Function parse_optimization_event;
extern const py::Function parse_job_event;
extern const py::Function validate_base_event;
extern const py::Function orchestration_seed_reward_entry;
extern const py::Function orchestration_extract_stages_from_candidate;
extern const py::Function orchestration_extract_program_candidate_content;
extern const py::Function orchestration_normalize_transformation;
extern const py::Function orchestration_build_program_candidate;
extern const py::Function orchestration_max_instruction_length;
extern const py::Function orchestration_max_rollout_samples;
extern const py::Function orchestration_max_seed_info_count;
extern const py::Function orchestration_event_enum_values;
extern const py::Function orchestration_is_valid_event_type;
extern const py::Function orchestration_validate_event_type;
extern const py::Function orchestration_base_event_schemas;
extern const py::Function orchestration_base_job_event_schema;
extern const py::Function orchestration_get_base_schema;
extern const py::Function orchestration_merge_event_schema;
struct ProgressTrackerPy;
extern const py::Class<ProgressTrackerPy> ProgressTracker;
struct PromptLearningJobPy;
extern const py::Class<PromptLearningJobPy> PromptLearningJob;

// container_overrides.cpp
extern const py::Function container_is_local_http_url;
extern const py::Function container_is_orvextunnel_url;
extern const py::Function container_is_orvex_managed_ngrok_url;
extern const py::Function container_validate_gepa_auth;
extern const py::Function encrypt_for_backend;
extern const py::Function container_verify_paseto_header;
extern const py::Function container_validate_artifact_size;
extern const py::Function container_validate_artifacts_list;
extern const py::Function container_validate_context_overrides;
extern const py::Function container_validate_context_snapshot;
extern const py::Function container_to_jsonable;
extern const py::Function container_get_agent_skills_path;
extern const py::Function container_apply_context_overrides;
extern const py::Function container_get_applied_env_vars;

// container_requests.cpp
extern const py::Function container_normalize_chat_completion_url;
extern const py::Function container_get_default_max_completion_tokens;
extern const py::Function container_extract_trace_correlation_id;
extern const py::Function container_validate_trace_correlation_id;
extern const py::Function container_include_trace_correlation_id_in_response;
extern const py::Function container_build_trace_payload;
extern const py::Function container_build_trajectory_trace;
extern const py::Function container_include_event_history_in_response;
extern const py::Function container_include_event_history_in_trajectories;
extern const py::Function container_verify_trace_correlation_id_in_response;
extern const py::Function container_extract_api_key;
extern const py::Function container_parse_tool_calls_from_response;
extern const py::Function container_check_url_for_direct_provider_call;
extern const py::Function container_prepare_for_openai;
extern const py::Function container_prepare_for_groq;
extern const py::Function container_normalize_response_format_for_groq;
extern const py::Function container_inject_system_hint;
extern const py::Function container_extract_message_text;
extern const py::Function container_parse_tool_call_from_text;
extern const py::Function container_synthesize_tool_call_if_missing;
extern const py::Function container_validate_rollout_response_for_rl;
extern const py::Function container_normalize_inference_url;
extern const py::Function container_validate_url;
extern const py::Function container_normalize_vendor_keys;
extern const py::Function container_get_openai_key;
extern const py::Function container_get_groq_key;

// container.cpp
extern const py::Function container_health_check;
extern const py::Function container_tracing_env_enabled;
extern const py::Function container_resolve_tracing_db_url;
extern const py::Function container_resolve_sft_output_dir;
extern const py::Function container_unique_sft_path;
extern const py::Function container_build_rollout_response;
struct ContainerClientPy;
extern const py::Class<ContainerClientPy> ContainerClient;
struct EnvClientPy;
extern const py::Class<EnvClientPy> EnvClient;

// tunnels.cpp
struct ProcessHandlePy;
extern const py::Class<ProcessHandlePy> ProcessHandle;
extern const py::Function open_quick_tunnel;
extern const py::Function open_quick_tunnel_with_dns_verification;
extern const py::Function open_managed_tunnel;
extern const py::Function open_managed_tunnel_with_connection_wait;
extern const py::Function stop_tunnel;
extern const py::Function rotate_tunnel;
extern const py::Function create_tunnel;
extern const py::Function verify_tunnel_dns_resolution;
extern const py::Function wait_for_health_check;
extern const py::Function get_cloudflared_path;
extern const py::Function ensure_cloudflared_installed;
extern const py::Function require_cloudflared;
extern const py::Function is_port_available;
extern const py::Function find_available_port;
extern const py::Function kill_port;
extern const py::Function acquire_port;
struct LeaseInfoPy;
struct ConnectorStatusPy;
struct GatewayStatusPy;
struct DiagnosticsPy;
struct TunnelHandleModelPy;
extern const py::Class<LeaseInfoPy> LeaseInfo;
extern const py::Class<ConnectorStatusPy> ConnectorStatus;
extern const py::Class<GatewayStatusPy> GatewayStatus;
extern const py::Class<DiagnosticsPy> Diagnostics;
extern const py::Class<TunnelHandleModelPy> TunnelHandle;
struct LeaseClientPy;
struct TunnelHandlePy;
extern const py::Class<LeaseClientPy> LeaseClient;
extern const py::Class<TunnelHandlePy> TunnelHandlePyClass;
extern const py::Function tunnel_open;
struct OrvexTunnelAgentPy;
extern const py::Class<OrvexTunnelAgentPy> OrvexTunnelAgent;
extern const py::Function orvex_tunnel_start;

namespace {

// The module function: registers every function and class, in this order. Each line is
// one registration; a new entry goes at its place in the order (the step numbers in
// the comments are the positions in `__all__`).
void orvex_ai_py(PyObject* module) {
    const py::Entry table[] = {
        // 1-15     functions: backend URLs (normalize_backend_base ... backend_demo_keys_url)
        normalize_backend_base,
        normalize_inference_base,
        make_container_url,
        validate_container_url,
        backend_url_base,
        backend_url_api,
        backend_url_orvex_research_base,
        backend_url_orvex_research_openai,
        backend_url_orvex_research_anthropic,
        frontend_url_base,
        join_url,
        local_backend_url,
        backend_health_url,
        backend_me_url,
        backend_demo_keys_url,
        // 16-26    functions: optimisation routes
        optimization_route_offline_jobs_base,
        optimization_route_offline_job_path,
        optimization_route_offline_job_subpath,
        optimization_route_online_sessions_base,
        optimization_route_online_session_path,
        optimization_route_online_session_subpath,
        optimization_route_policy_systems_base,
        optimization_route_policy_system_path,
        optimization_route_gepa_api_version,
        optimization_route_mipro_api_version,
        optimization_route_eval_api_version,
        // 27-30    functions: container URL checks
        container_is_local_http_url,
        container_is_orvextunnel_url,
        container_is_orvex_managed_ngrok_url,
        container_validate_gepa_auth,
        // 31-33    functions: JSON files (strip_json_comments, ...)
        strip_json_comments,
        create_and_write_json,
        load_json_to_dict,
        // 34       function:  deep_update
        deep_update,
        // 35-51    functions: paths and private files (repo_root ... should_filter_log_line)
        repo_root,
        orvex_home_dir,
        orvex_user_config_path,
        orvex_container_config_path,
        orvex_bin_dir,
        is_file_type,
        validate_file_type,
        is_hidden_path,
        get_bin_path,
        get_home_config_file_paths,
        find_config_path,
        compute_import_paths,
        cleanup_paths,
        ensure_private_dir,
        write_private_text,
        write_private_json,
        should_filter_log_line,
        // 52       function:  poll_events
        poll_events,
        // 53       class:     HttpClient
        HttpClient,
        // 54       class:     SseEventIterator
        SseEventIterator,
        // 55       function:  stream_sse_events
        stream_sse_events,
        // 56       class:     ProcessHandle
        ProcessHandle,
        // 57       class:     TunnelHandlePy
        TunnelHandlePyClass,
        // 58-66    functions: cloudflared tunnels (open_quick_tunnel ... wait_for_health_check)
        open_quick_tunnel,
        open_quick_tunnel_with_dns_verification,
        open_managed_tunnel,
        open_managed_tunnel_with_connection_wait,
        stop_tunnel,
        rotate_tunnel,
        create_tunnel,
        verify_tunnel_dns_resolution,
        wait_for_health_check,
        // 67       function:  tunnel_open
        tunnel_open,
        // 68       class:     OrvexTunnelAgent
        OrvexTunnelAgent,
        // 69       function:  orvex_tunnel_start
        orvex_tunnel_start,
        // 70-76    functions: cloudflared install and ports (get_cloudflared_path ... acquire_port)
        get_cloudflared_path,
        ensure_cloudflared_installed,
        require_cloudflared,
        is_port_available,
        find_available_port,
        kill_port,
        acquire_port,
        // 77       class:     JobLifecycle
        JobLifecycle,
        // 78-79    functions: job_status_is_terminal, job_status_from_str
        job_status_is_terminal,
        job_status_from_str,
        // 80-95    functions: auth (get_api_key ... auth_update_user_config)
        get_api_key,
        get_api_key_from_env,
        get_or_mint_api_key,
        init_device_auth,
        poll_device_token,
        mint_demo_key,
        mask_str,
        auth_config_dir,
        auth_config_path,
        auth_load_credentials,
        auth_store_credentials,
        auth_store_credentials_atomic,
        auth_load_user_env,
        auth_load_user_config,
        auth_save_user_config,
        auth_update_user_config,
        // 96-143   functions: container helpers (encrypt_for_backend ... container_list_deployments)
        encrypt_for_backend,
        container_verify_paseto_header,
        container_normalize_chat_completion_url,
        container_get_default_max_completion_tokens,
        container_extract_trace_correlation_id,
        container_validate_trace_correlation_id,
        container_include_trace_correlation_id_in_response,
        container_build_trace_payload,
        container_build_trajectory_trace,
        container_include_event_history_in_response,
        container_include_event_history_in_trajectories,
        container_verify_trace_correlation_id_in_response,
        container_validate_artifact_size,
        container_validate_artifacts_list,
        container_validate_context_overrides,
        container_validate_context_snapshot,
        container_to_jsonable,
        container_extract_api_key,
        container_parse_tool_calls_from_response,
        container_health_check,
        container_check_url_for_direct_provider_call,
        container_get_shared_http_client,
        container_reset_shared_http_client,
        container_tracing_env_enabled,
        container_resolve_tracing_db_url,
        container_resolve_sft_output_dir,
        container_unique_sft_path,
        container_get_agent_skills_path,
        container_apply_context_overrides,
        container_get_applied_env_vars,
        container_build_rollout_response,
        container_prepare_for_openai,
        container_prepare_for_groq,
        container_normalize_response_format_for_groq,
        container_inject_system_hint,
        container_extract_message_text,
        container_parse_tool_call_from_text,
        container_synthesize_tool_call_if_missing,
        container_validate_rollout_response_for_rl,
        container_normalize_inference_url,
        container_validate_url,
        container_normalize_vendor_keys,
        container_get_openai_key,
        container_get_groq_key,
        container_deploy_from_dir,
        container_get_deployment_status,
        container_get_deployment,
        container_list_deployments,
        // 144      function:  calculate_backoff
        calculate_backoff,
        // 145-163  functions: prompt-learning configuration (parse_toml ... supported_models)
        parse_toml,
        load_toml,
        deep_merge,
        resolve_config_value,
        validate_overrides,
        resolve_seeds,
        split_train_validation,
        resolve_seed_spec,
        expand_config,
        expand_eval_config,
        expand_gepa_config,
        gepa_candidate_to_initial_candidate,
        is_minimal_config,
        build_prompt_learning_payload,
        validate_prompt_learning_config,
        validate_prompt_learning_config_strict,
        normalize_model_identifier,
        detect_model_provider,
        supported_models,
        // 164      class:     TraceUploadClient
        TraceUploadClient,
        // 165-172  functions: data record normalisers (normalize_rubric ... normalize_artifact)
        normalize_rubric,
        normalize_judgement,
        normalize_objective_spec,
        normalize_reward_observation,
        normalize_outcome_reward_record,
        normalize_event_reward_record,
        normalize_context_override,
        normalize_artifact,
        // 173-174  functions: normalize_trace, normalize_llm_call_record
        normalize_trace,
        normalize_llm_call_record,
        // 175      function:  data_enum_values
        data_enum_values,
        // 176-177  functions: JSON values
        normalize_for_json,
        dumps_http_json,
        // 178      function:  serialize_trace_for_http
        serialize_trace_for_http,
        // 179-196  classes:   data records (CriterionExample ... ContextOverrideStatus)
        CriterionExample,
        Criterion,
        Rubric,
        CriterionScoreData,
        RubricAssignment,
        Judgement,
        ObjectiveSpec,
        RewardObservation,
        OutcomeObjectiveAssignment,
        EventObjectiveAssignment,
        InstanceObjectiveAssignment,
        OutcomeRewardRecord,
        EventRewardRecord,
        RewardAggregates,
        CalibrationExample,
        GoldExample,
        ContextOverride,
        ContextOverrideStatus,
        // 197      class:     TaskDatasetSpec
        TaskDatasetSpec,
        // 198-208  classes:   orchestration records (MutationTypeStats ... CandidateEvent)
        MutationTypeStats,
        MutationSummary,
        SeedAnalysis,
        PhaseSummary,
        StageInfo,
        SeedInfo,
        TokenUsage,
        ProgramCandidate,
        BaseJobEvent,
        JobEvent,
        CandidateEvent,
        // 209-210  classes:   Artifact, ArtifactBundle
        Artifact,
        ArtifactBundle,
        // 211-228  classes:   tracing records (TimeRecord ... LLMCallRecord)
        TimeRecord,
        SessionMessageContent,
        BaseEventFields,
        LMCAISEvent,
        EnvironmentEvent,
        RuntimeEvent,
        TracingEvent,
        SessionEventMarkovBlanketMessage,
        SessionTimeStep,
        SessionTrace,
        LLMUsage,
        LLMRequestParams,
        LLMContentPart,
        LLMMessage,
        ToolCallSpec,
        ToolCallResult,
        LLMChunk,
        LLMCallRecord,
        // 229      class:     LeaseInfo
        LeaseInfo,
        // 230      class:     LeaseClient
        LeaseClient,
        // 231-234  classes:   ConnectorStatus, GatewayStatus, Diagnostics, TunnelHandle
        ConnectorStatus,
        GatewayStatus,
        Diagnostics,
        TunnelHandle,
        // 235-253  functions: orchestration events (parse_orchestration_event ... orchestration_merge_event_schema)
        parse_orchestration_event,
        parse_optimization_event,
        parse_job_event,
        validate_base_event,
        orchestration_seed_reward_entry,
        orchestration_extract_stages_from_candidate,
        orchestration_extract_program_candidate_content,
        orchestration_normalize_transformation,
        orchestration_build_program_candidate,
        orchestration_max_instruction_length,
        orchestration_max_rollout_samples,
        orchestration_max_seed_info_count,
        orchestration_event_enum_values,
        orchestration_is_valid_event_type,
        orchestration_validate_event_type,
        orchestration_base_event_schemas,
        orchestration_base_job_event_schema,
        orchestration_get_base_schema,
        orchestration_merge_event_schema,
        // 254      class:     ProgressTracker
        ProgressTracker,
        // 255      class:     OrvexClient
        OrvexClient,
        // 256      class:     PromptLearningJob
        PromptLearningJob,
        // 257-258  functions: tracing_detect_provider, tracing_calculate_cost
        // 259-260  classes:   LibsqlTraceStorage, SessionTracer
        tracing_detect_provider,
        tracing_calculate_cost,
        LibsqlTraceStorage,
        SessionTracer,
        // 261-263  classes:   StreamConfig, StreamEndpoints, JobStreamer
        StreamConfig,
        StreamEndpoints,
        JobStreamer,
        // 264-266  classes:   ContainerClient, EnvClient, TaskDatasetRegistry
        ContainerClient,
        EnvClient,
        TaskDatasetRegistry,
    };
    py::add_entries(module, table);
}

py::ModuleState state;

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "orvex_ai_py",  // m_name
    "",             // m_doc
    0,              // m_size: no per-module state
    nullptr,        // m_methods: functions are added one by one
    nullptr,        // m_slots: single-phase initialisation
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace orvex::pyapi

PyMODINIT_FUNC PyInit_orvex_ai_py() {
    return orvex::py::init_single_phase(orvex::pyapi::state, orvex::pyapi::definition, &orvex::pyapi::orvex_ai_py);
}
