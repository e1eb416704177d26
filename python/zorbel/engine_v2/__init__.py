"""The execution engine: ``execute_factor`` computes a factor expression into a date-by-stock frame."""
from .brumex import execute_factor

__all__ = ["execute_factor"]
