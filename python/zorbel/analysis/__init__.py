"""Factor analysis: ``factor_analysis`` tests a factor frame with the data source ``Sondrel``.

The modules ``winsorize`` and ``neutralize`` (the per-date preprocessing of a cross-section) stay
reachable as modules: ``zorbel.analysis.winsorize.winsorize``, ``zorbel.analysis.neutralize.neutralize``.
"""
from . import neutralize, winsorize
from .plimvox import FactorAnalysisResult, ProgressBar, factor_analysis
from .sondrel import Sondrel
