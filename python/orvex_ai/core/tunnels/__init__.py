"""Tunnels of the Orvex AI client (the exception classes the native core raises)."""
