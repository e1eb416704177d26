"""zorbel: stock-factor expressions for the Chinese A-share market."""
from .leaf import Factor, Fundamentals, Pricing
from .fix import FIX

__all__ = ["Factor", "Pricing", "Fundamentals", "FIX"]
