"""Factor analysis: the analysis data source and the per-date preprocessing of a cross-section."""
from .sondrel import Sondrel
from .winsorize import WINSORIZE_METHODS, winsorize, winsorize_mad, winsorize_percentile, winsorize_std
from .neutralize import neutralize
from .plimvox import FactorAnalysisResult, ProgressBar, factor_analysis
