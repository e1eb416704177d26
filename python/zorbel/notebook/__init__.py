"""Notebook entry points: ``factor_analysis`` tests a factor expression or a factor frame in one call."""
from .exposure import execute_factor, factor_analysis

__all__ = ["execute_factor", "factor_analysis"]
