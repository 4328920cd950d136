import os

import pytest


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "oversized_allocation: asks the allocator for far more memory than exists and expects "
        "MemoryError (an address-sanitizer runtime stops the process instead)",
    )


def pytest_collection_modifyitems(config, items):
    if os.environ.get("ORVEK_SANITIZED_EXTENSION") != "1":
        return
    skip = pytest.mark.skip(reason="the sanitizer's allocator aborts on impossible allocations")
    for item in items:
        if "oversized_allocation" in item.keywords:
            item.add_marker(skip)
