"""wexmoor: market-data client for the Chinese A-share market over an embedded on-disk store."""

from . import client, fields, validators
from .api import (Instrument, all_instruments, get_all_factor_names, get_factor,
                  get_instrument_industry, get_latest_trading_date, get_next_trading_date,
                  get_previous_trading_date, get_price, get_style_factor_exposure,
                  get_trading_dates, index_components, instruments, is_trading_date,
                  trading_date_offset)
from .store import StoreError, init, reset, store_path

__all__ = [
    "init", "reset", "store_path", "StoreError", "client", "fields", "validators",
    "get_price", "get_factor", "get_all_factor_names", "get_trading_dates",
    "get_previous_trading_date", "get_next_trading_date", "get_latest_trading_date",
    "trading_date_offset", "is_trading_date", "all_instruments", "instruments", "Instrument",
    "index_components", "get_instrument_industry", "get_style_factor_exposure",
]
