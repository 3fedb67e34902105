"""The Python package of the Orvex AI client, installed beside its native module
`orvex_ai_py`: the exception classes that the module raises, in `orvex_ai.core.errors`
and `orvex_ai.core.tunnels.errors`."""
