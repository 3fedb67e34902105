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
    """Base of every error of the client."""

    def __init__(self, message, /):
        super().__init__(message)
        self.message = message


class ValidationError(OrvexError, ValueError):
    """Bad input, a malformed URL or an answer that breaks the protocol."""


class AuthenticationError(OrvexError):
    """The service refused the credentials."""


class ConfigError(OrvexError):
    """The local configuration is unusable."""


class TimeoutError(OrvexError, builtins.TimeoutError):  # noqa: A001 - the package's own class of that name
    """An operation did not finish in time."""


class JobError(OrvexError):
    """A job failed."""


class HTTPError(OrvexError):
    """A failed HTTP exchange."""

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
    """HTTP 402: the request needs a payment."""

    @classmethod
    def from_http_error(cls, error, /):
        return cls(error.status, error.url, error.message, error.body_snippet, error.parsed_snippet)


class UsageLimitError(OrvexError):
    """HTTP 429: a usage limit of the account was reached."""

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
