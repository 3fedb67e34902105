"""Module entry and registration of orvex_ai_py."""

import os
import subprocess
import sys
import textwrap

import pytest

import orvex_ai_py as m


def run_python(code):
    """Runs `code` in a fresh interpreter with this process's sys.path; returns stdout."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_module_object():
    assert m.__name__ == "orvex_ai_py"
    assert m.__doc__ == ""
    assert isinstance(m.__all__, list)
    assert len(m.__all__) == len(set(m.__all__))
    for name in m.__all__:
        assert hasattr(m, name), name


# The 266 registrations of the module, in order.
REGISTRATION_ORDER = [
    "normalize_backend_base", "normalize_inference_base", "make_container_url",
    "validate_container_url", "backend_url_base", "backend_url_api",
    "backend_url_orvex_research_base", "backend_url_orvex_research_openai",
    "backend_url_orvex_research_anthropic", "frontend_url_base", "join_url",
    "local_backend_url", "backend_health_url", "backend_me_url", "backend_demo_keys_url",
    "optimization_route_offline_jobs_base", "optimization_route_offline_job_path",
    "optimization_route_offline_job_subpath", "optimization_route_online_sessions_base",
    "optimization_route_online_session_path", "optimization_route_online_session_subpath",
    "optimization_route_policy_systems_base", "optimization_route_policy_system_path",
    "optimization_route_gepa_api_version", "optimization_route_mipro_api_version",
    "optimization_route_eval_api_version", "container_is_local_http_url",
    "container_is_orvextunnel_url", "container_is_orvex_managed_ngrok_url",
    "container_validate_gepa_auth", "strip_json_comments", "create_and_write_json",
    "load_json_to_dict", "deep_update", "repo_root", "orvex_home_dir", "orvex_user_config_path",
    "orvex_container_config_path", "orvex_bin_dir", "is_file_type", "validate_file_type",
    "is_hidden_path", "get_bin_path", "get_home_config_file_paths", "find_config_path",
    "compute_import_paths", "cleanup_paths", "ensure_private_dir", "write_private_text",
    "write_private_json", "should_filter_log_line", "poll_events", "HttpClient",
    "SseEventIterator", "stream_sse_events", "ProcessHandle", "TunnelHandlePy",
    "open_quick_tunnel", "open_quick_tunnel_with_dns_verification", "open_managed_tunnel",
    "open_managed_tunnel_with_connection_wait", "stop_tunnel", "rotate_tunnel", "create_tunnel",
    "verify_tunnel_dns_resolution", "wait_for_health_check", "tunnel_open", "OrvexTunnelAgent",
    "orvex_tunnel_start", "get_cloudflared_path", "ensure_cloudflared_installed",
    "require_cloudflared", "is_port_available", "find_available_port", "kill_port",
    "acquire_port", "JobLifecycle", "job_status_is_terminal", "job_status_from_str",
    "get_api_key", "get_api_key_from_env", "get_or_mint_api_key", "init_device_auth",
    "poll_device_token", "mint_demo_key", "mask_str", "auth_config_dir", "auth_config_path",
    "auth_load_credentials", "auth_store_credentials", "auth_store_credentials_atomic",
    "auth_load_user_env", "auth_load_user_config", "auth_save_user_config",
    "auth_update_user_config", "encrypt_for_backend", "container_verify_paseto_header",
    "container_normalize_chat_completion_url", "container_get_default_max_completion_tokens",
    "container_extract_trace_correlation_id", "container_validate_trace_correlation_id",
    "container_include_trace_correlation_id_in_response", "container_build_trace_payload",
    "container_build_trajectory_trace", "container_include_event_history_in_response",
    "container_include_event_history_in_trajectories",
    "container_verify_trace_correlation_id_in_response", "container_validate_artifact_size",
    "container_validate_artifacts_list", "container_validate_context_overrides",
    "container_validate_context_snapshot", "container_to_jsonable", "container_extract_api_key",
    "container_parse_tool_calls_from_response", "container_health_check",
    "container_check_url_for_direct_provider_call", "container_get_shared_http_client",
    "container_reset_shared_http_client", "container_tracing_env_enabled",
    "container_resolve_tracing_db_url", "container_resolve_sft_output_dir",
    "container_unique_sft_path", "container_get_agent_skills_path",
    "container_apply_context_overrides", "container_get_applied_env_vars",
    "container_build_rollout_response", "container_prepare_for_openai",
    "container_prepare_for_groq", "container_normalize_response_format_for_groq",
    "container_inject_system_hint", "container_extract_message_text",
    "container_parse_tool_call_from_text", "container_synthesize_tool_call_if_missing",
    "container_validate_rollout_response_for_rl", "container_normalize_inference_url",
    "container_validate_url", "container_normalize_vendor_keys", "container_get_openai_key",
    "container_get_groq_key", "container_deploy_from_dir", "container_get_deployment_status",
    "container_get_deployment", "container_list_deployments", "calculate_backoff", "parse_toml",
    "load_toml", "deep_merge", "resolve_config_value", "validate_overrides", "resolve_seeds",
    "split_train_validation", "resolve_seed_spec", "expand_config", "expand_eval_config",
    "expand_gepa_config", "gepa_candidate_to_initial_candidate", "is_minimal_config",
    "build_prompt_learning_payload", "validate_prompt_learning_config",
    "validate_prompt_learning_config_strict", "normalize_model_identifier",
    "detect_model_provider", "supported_models", "TraceUploadClient", "normalize_rubric",
    "normalize_judgement", "normalize_objective_spec", "normalize_reward_observation",
    "normalize_outcome_reward_record", "normalize_event_reward_record",
    "normalize_context_override", "normalize_artifact", "normalize_trace",
    "normalize_llm_call_record", "data_enum_values", "normalize_for_json", "dumps_http_json",
    "serialize_trace_for_http", "CriterionExample", "Criterion", "Rubric", "CriterionScoreData",
    "RubricAssignment", "Judgement", "ObjectiveSpec", "RewardObservation",
    "OutcomeObjectiveAssignment", "EventObjectiveAssignment", "InstanceObjectiveAssignment",
    "OutcomeRewardRecord", "EventRewardRecord", "RewardAggregates", "CalibrationExample",
    "GoldExample", "ContextOverride", "ContextOverrideStatus", "TaskDatasetSpec",
    "MutationTypeStats", "MutationSummary", "SeedAnalysis", "PhaseSummary", "StageInfo",
    "SeedInfo", "TokenUsage", "ProgramCandidate", "BaseJobEvent", "JobEvent", "CandidateEvent",
    "Artifact", "ArtifactBundle", "TimeRecord", "SessionMessageContent", "BaseEventFields",
    "LMCAISEvent", "EnvironmentEvent", "RuntimeEvent", "TracingEvent",
    "SessionEventMarkovBlanketMessage", "SessionTimeStep", "SessionTrace", "LLMUsage",
    "LLMRequestParams", "LLMContentPart", "LLMMessage", "ToolCallSpec", "ToolCallResult",
    "LLMChunk", "LLMCallRecord", "LeaseInfo", "LeaseClient", "ConnectorStatus", "GatewayStatus",
    "Diagnostics", "TunnelHandle", "parse_orchestration_event", "parse_optimization_event",
    "parse_job_event", "validate_base_event", "orchestration_seed_reward_entry",
    "orchestration_extract_stages_from_candidate",
    "orchestration_extract_program_candidate_content", "orchestration_normalize_transformation",
    "orchestration_build_program_candidate", "orchestration_max_instruction_length",
    "orchestration_max_rollout_samples", "orchestration_max_seed_info_count",
    "orchestration_event_enum_values", "orchestration_is_valid_event_type",
    "orchestration_validate_event_type", "orchestration_base_event_schemas",
    "orchestration_base_job_event_schema", "orchestration_get_base_schema",
    "orchestration_merge_event_schema", "ProgressTracker", "OrvexClient", "PromptLearningJob",
    "tracing_detect_provider", "tracing_calculate_cost", "LibsqlTraceStorage", "SessionTracer",
    "StreamConfig", "StreamEndpoints", "JobStreamer", "ContainerClient", "EnvClient",
    "TaskDatasetRegistry",
]


def test_registration_order_table():
    assert len(REGISTRATION_ORDER) == 266 and len(set(REGISTRATION_ORDER)) == 266
    assert REGISTRATION_ORDER[0] == "normalize_backend_base"
    assert REGISTRATION_ORDER[52] == "HttpClient"
    assert REGISTRATION_ORDER[-1] == "TaskDatasetRegistry"


def test_all_follows_registration_order():
    # Every registered name is one of the table's, in the table's order; once every
    # area is in, `__all__` is the whole table.
    unknown = [n for n in m.__all__ if n not in REGISTRATION_ORDER]
    assert unknown == []
    positions = [REGISTRATION_ORDER.index(n) for n in m.__all__]
    assert positions == sorted(positions)
    if len(m.__all__) == len(REGISTRATION_ORDER):
        assert m.__all__ == REGISTRATION_ORDER
        assert m.TunnelHandle is not m.TunnelHandlePy


def test_reimport_after_removal_gives_the_same_module():
    first = sys.modules["orvex_ai_py"]
    fn = first.normalize_for_json
    del sys.modules["orvex_ai_py"]
    try:
        import orvex_ai_py as again
    finally:
        sys.modules["orvex_ai_py"] = first
    assert again is first
    # Registration did not run again: same function objects, __all__ not extended.
    assert again.normalize_for_json is fn
    assert len(again.__all__) == len(set(again.__all__))


def test_reimport_in_fresh_process():
    out = run_python(
        """
        import importlib, sys
        import orvex_ai_py as a
        n = len(a.__all__)
        del sys.modules["orvex_ai_py"]
        b = importlib.import_module("orvex_ai_py")
        print(a is b, len(b.__all__) == n)
        """
    )
    assert out.split() == ["True", "True"]


def test_subinterpreter_import_raises_import_error():
    out = run_python(
        """
        import _xxsubinterpreters as interpreters
        import orvex_ai_py
        interp = interpreters.create()
        code = '''
        try:
            import orvex_ai_py
        except ImportError as e:
            result = "ImportError: " + str(e)
        else:
            result = "imported"
        assert result.startswith("ImportError"), result
        '''
        try:
            interpreters.run_string(interp, code)
            print("ok")
        except interpreters.RunFailedError as e:
            print("failed", e)
        finally:
            interpreters.destroy(interp)
        # The main interpreter's module is untouched.
        import orvex_ai_py as again
        print(again is orvex_ai_py)
        """
    )
    assert out.split() == ["ok", "True"]


def test_subinterpreter_first_import_then_main_is_refused():
    # The first interpreter to import wins; the main interpreter is refused afterwards.
    out = run_python(
        """
        import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        interpreters.run_string(interp, "import orvex_ai_py")
        try:
            import orvex_ai_py
        except ImportError:
            print("refused")
        else:
            print("imported")
        """
    )
    assert out.split() == ["refused"]


def test_functions_are_builtins_of_the_module():
    for name in m.__all__:
        obj = getattr(m, name)
        if isinstance(obj, type):
            continue
        assert type(obj).__name__ == "builtin_function_or_method", name
        assert obj.__module__ == "orvex_ai_py", name
        assert obj.__name__ == name
        assert obj.__doc__ is None, name
        assert obj.__text_signature__ is not None, name
    assert m.normalize_for_json.__text_signature__ == "(payload)"
    assert m.dumps_http_json.__text_signature__ == "(payload)"
    if hasattr(m, "join_url"):
        assert m.join_url.__text_signature__ == "(base, path)"
    if hasattr(m, "backend_url_base"):
        assert m.backend_url_base.__text_signature__ == "()"
        with pytest.raises(TypeError):
            m.backend_url_base(1)
        with pytest.raises(TypeError):
            m.backend_url_base(x=1)
    assert repr(m.normalize_for_json) == "<built-in function normalize_for_json>"


def test_classes_are_builtins_types():
    for name in m.__all__:
        obj = getattr(m, name)
        if not isinstance(obj, type):
            continue
        assert obj.__module__ == "builtins", name
        assert obj.__qualname__ == name
        assert obj.__name__ == name
        with pytest.raises(TypeError):
            type("Sub", (obj,), {})


def test_import_starts_no_thread():
    out = run_python(
        """
        import os
        before = len(os.listdir("/proc/self/task"))
        import orvex_ai_py
        orvex_ai_py.dumps_http_json({"a": [1, 2.5, None]})
        orvex_ai_py.normalize_for_json({"b": 1})
        after = len(os.listdir("/proc/self/task"))
        print(before, after)
        """
    )
    before, after = out.split()
    assert before == after


# Methods with documentation beyond their text signature.
METHOD_DOCS = {
    ("OrvexTunnelAgent", "stop"): "Non-async stop \u2014 safe to call from Python sync code.",
    ("OrvexTunnelAgent", "close"): "Blocking close: signal cancel and wait for the agent task to exit.",
}


def test_classes_and_attributes_carry_the_empty_documentation_text():
    classes = [getattr(m, name) for name in m.__all__ if isinstance(getattr(m, name), type)]
    attributes = []
    for cls in classes:
        assert cls.__doc__ == "", cls.__name__
        for name, member in vars(cls).items():
            if type(member).__name__ == "getset_descriptor":
                attributes.append((cls.__name__, name))
                assert member.__doc__ == "", (cls.__name__, name)
            elif not name.startswith("__") and callable(getattr(cls, name)):
                doc = getattr(cls, name).__doc__
                assert doc == METHOD_DOCS.get((cls.__name__, name)), (cls.__name__, name)
    # Classes without a constructor among them, and read-only attributes of several.
    assert m.EnvClient.__text_signature__ is None and m.TunnelHandlePy.__text_signature__ is None
    for name in ("url", "hostname", "local_port", "backend", "lease_id", "process_id"):
        assert ("TunnelHandlePy", name) in attributes
    assert {("PromptLearningJob", "job_id"), ("OrvexClient", "base_url"), ("JobLifecycle", "status")} <= set(attributes)


class _HugeIndex:
    def __index__(self):
        return 10**400


# Every float argument, called with the value in its place (each is converted before
# anything is done or sent).
FLOAT_ARGUMENTS = [
    (lambda v: m.split_train_validation(["a", "b"], v), "train_ratio"),
    (lambda v: m.StreamConfig().with_interval(v), "seconds"),
    (lambda v: m.StreamConfig().with_sample_rate(v), "rate"),
    (lambda v: m.OrvexClient(api_key="k", base_url="http://127.0.0.1:9").poll_job("j", v), "timeout_secs"),
    (lambda v: m.OrvexClient(api_key="k", base_url="http://127.0.0.1:9").poll_job("j", 1, v), "interval_secs"),
    (lambda v: m.ContainerClient("http://127.0.0.1:9").wait_for_healthy(v, 1), "timeout_seconds"),
    (lambda v: m.ContainerClient("http://127.0.0.1:9").wait_for_healthy(1, v), "poll_interval_seconds"),
    (lambda v: m.container_build_rollout_response({}, v), "outcome_reward"),
    (lambda v: m.container_deploy_from_dir("n", "Dockerfile", "/nonexistent", "run", build_timeout_s=v),
     "build_timeout_s"),
    (lambda v: m.orchestration_build_program_candidate({}, cost_usd=v), "cost_usd"),
    (lambda v: m.PromptLearningJob.from_job_id("j", api_key="k", base_url="http://127.0.0.1:9")
     .poll_until_complete(v), "timeout_secs"),
    (lambda v: m.PromptLearningJob.from_job_id("j", api_key="k", base_url="http://127.0.0.1:9")
     .poll_until_complete(1, v), "interval_secs"),
    (lambda v: m.PromptLearningJob.from_job_id("j", api_key="k", base_url="http://127.0.0.1:9")
     .stream_until_complete(v), "timeout_secs"),
    (lambda v: m.stream_sse_events("http://127.0.0.1:9/", timeout=v), "timeout"),
    (lambda v: m.open_quick_tunnel(1, v), "wait_s"),
    (lambda v: m.open_quick_tunnel_with_dns_verification(1, v), "wait_s"),
    (lambda v: m.open_managed_tunnel_with_connection_wait("t", v), "timeout_s"),
    (lambda v: m.verify_tunnel_dns_resolution("http://127.0.0.1:9", v), "timeout_s"),
    (lambda v: m.wait_for_health_check("127.0.0.1", 9, None, v), "timeout_s"),
]


@pytest.mark.parametrize("value", [10**400, -(10**400), _HugeIndex()], ids=["huge", "huge negative", "__index__"])
def test_a_number_too_large_for_a_float_is_refused_naming_its_argument(value):
    for call, name in FLOAT_ARGUMENTS:
        with pytest.raises(TypeError) as e:
            call(value)
        assert str(e.value) == "argument '%s': int too large to convert to float" % name


def test_a_float_argument_takes_any_number_and_passes_its_own_errors_through():
    import fractions

    class Raising:
        def __float__(self):
            raise ArithmeticError("from __float__")

    assert m.split_train_validation(["a", "b", "c", "d"], 2**60) == m.split_train_validation(["a", "b", "c", "d"], 1.0)
    with pytest.raises(ArithmeticError, match="from __float__"):
        m.split_train_validation(["a", "b"], Raising())
    with pytest.raises(OverflowError):  # Fraction.__float__'s own
        m.split_train_validation(["a", "b"], fractions.Fraction(10**400, 3))
    with pytest.raises(TypeError, match="^argument 'train_ratio' must be float, not str$"):
        m.split_train_validation(["a", "b"], "0.5")
