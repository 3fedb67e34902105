"""Stand-in for the host package of the Orvex AI client (its error modules)."""
