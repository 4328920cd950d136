"""The package version: the installed distribution's, or the source tree's pyproject.toml."""

from __future__ import annotations

import pathlib
import re


def _find() -> str:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("orvek_sim")
    except PackageNotFoundError:
        pass
    # Running from a source checkout (python/orvek_sim next to pyproject.toml).
    pyproject = pathlib.Path(__file__).resolve().parents[2] / "pyproject.toml"
    try:
        text = pyproject.read_text(encoding="utf-8")
    except OSError:
        return "0+unknown"
    project = re.search(r"^\[project\]\s*$(.*?)(?=^\[|\Z)", text, re.M | re.S)
    m = re.search(r'^version\s*=\s*"([^"]+)"', project.group(1) if project else "", re.M)
    return m.group(1) if m else "0+unknown"


__version__ = _find()
