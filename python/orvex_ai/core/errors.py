"""Exception classes of the Orvex AI client.

The native core looks these classes up by name when it raises a core error;
every constructor takes positional arguments only.

Every class survives pickling with all of its attributes, so an error raised in a
worker process (a `ProcessPoolExecutor`, a `multiprocessing.Pool`) reaches the caller
as itself. `ValidationError` is also a `ValueError` and `TimeoutError` also the
built-in `TimeoutError`, so that handlers written for the built-in kinds catch them.
"""

import builtins


class OrvexError(Exception):
    """Base of every error of the client; raised as itself for a fault inside the core."""

    def __init__(self, message, /):
        super().__init__(message)
        self.message = message


class ValidationError(OrvexError, ValueError):
    """Bad input (an argument that fails a function's checks, such as a configuration
    that `expand_gepa_config` cannot expand), a URL that cannot be read, or an answer
    that breaks the protocol. A record argument that does not read as its record raises
    `ValueError` instead."""


class AuthenticationError(OrvexError):
    """Authentication failed: no API key where the call needs one
    (`get_or_mint_api_key` with `allow_mint=False`, the deployment functions), a sign-in
    that gave none (`init_device_auth`, `poll_device_token`, `mint_demo_key`), a
    container token that `container_verify_paseto_header` refuses, an HTTP 401 or 403
    of the deployment functions (`container_deploy_from_dir`, ...). Other callers report
    refused credentials in their own way: `HttpClient` raises an `HTTPError` with status
    401 or 403, the handles (`OrvexClient`, `PromptLearningJob`, ...) a `ValueError`
    with the error's text."""


class ConfigError(OrvexError):
    """A configuration that cannot be used: a TOML text or file that cannot be read, an
    unknown configuration key, a credentials or user configuration file that cannot be
    read or written, no trusted keys set for container tokens."""


class TimeoutError(OrvexError, builtins.TimeoutError):  # noqa: A001 - the package's own class of that name
    """An operation did not finish in time."""


class JobError(OrvexError):
    """A job failed, in the text "Job {id} failed: {message}": a deployment that
    `container_deploy_from_dir` waited for and that failed. The job handles report a
    job's failure as `ValueError`."""


class HTTPError(OrvexError):
    """A request that got no successful answer: `status` is the answer's status, or 0
    when no answer came (a base URL that is no URL, a host that cannot be reached)."""

    def __init__(self, status, url, message, body_snippet, parsed_snippet, /):
        text = f"HTTP {status} for {url}: {message}" if url else f"HTTP {status}: {message}"
        super().__init__(text)
        self.status = status
        self.url = url
        self.message = message
        self.body_snippet = body_snippet
        self.parsed_snippet = parsed_snippet

    def __reduce__(self):
        # Made again from the constructor's own arguments (the base class would pass
        # only the text), then given its attributes and `args` as they are now.
        args = (self.status, self.url, self.message, self.body_snippet, self.parsed_snippet)
        return (type(self), args, {**self.__dict__, "args": self.args})


class PaymentRequiredError(HTTPError):
    """An HTTP 402 answer that could not be paid."""

    @classmethod
    def from_http_error(cls, error, /):
        return cls(error.status, error.url, error.message, error.body_snippet, error.parsed_snippet)


class UsageLimitError(OrvexError):
    """An HTTP 429 answer that names the usage limit reached, as the deployment
    functions read it. `HttpClient` raises every 429 as an `HTTPError` with status
    429."""

    def __init__(self, message, api_name, current, limit, tier, retry_after_seconds, upgrade_url, /):
        super().__init__(message)
        self.api_name = api_name
        self.current = current
        self.limit = limit
        self.tier = tier
        self.retry_after_seconds = retry_after_seconds
        self.upgrade_url = upgrade_url

    def __reduce__(self):
        args = (self.message, self.api_name, self.current, self.limit, self.tier, self.retry_after_seconds,
                self.upgrade_url)
        return (type(self), args, {**self.__dict__, "args": self.args})
