"""Exception classes of the tunnels of the Orvex AI client.

The native core looks these classes up by name when a tunnel operation fails and
calls the class with the error's message as its one argument. Process, DNS and
WebSocket failures are raised as `TunnelError` itself; the other kinds have classes
of their own, all derived from it.
"""

from orvex_ai.core.errors import OrvexError


class TunnelError(OrvexError):
    """A tunnel operation failed (also: a child process, DNS or WebSocket failure)."""


class TunnelConfigurationError(TunnelError):
    """The tunnel cannot be set up as asked: no cloudflared, no home, a busy port, no
    `api_key` for a token tunnel."""


class TunnelAPIError(TunnelError):
    """The service's tunnel API refused or failed a call."""


class LeaseError(TunnelError):
    """A lease of a public host name could not be had or kept."""


class ConnectorError(TunnelError):
    """The tunnel connector (cloudflared) did not connect or stopped."""


class GatewayError(TunnelError):
    """The local gateway could not start or route."""


class LocalAppError(TunnelError):
    """The local app behind the tunnel did not become ready."""
