"""tavro: exact queries on probabilistic circuits."""

__version__ = "0.1.0"
