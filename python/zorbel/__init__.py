"""zorbel: stock-factor expressions for the Chinese A-share market."""
from . import cross_sectional, fix, func, leaf, rolling
from .cross_sectional import *
from .fix import *
from .func import *
from .leaf import *
from .rolling import *

__all__ = [*leaf.__all__, *func.__all__, *fix.__all__, *cross_sectional.__all__, *rolling.__all__]
