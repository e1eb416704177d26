"""Factor analysis: the analysis data source and the per-date preprocessing of a cross-section."""
from .sondrel import Sondrel
