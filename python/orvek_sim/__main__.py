"""``python -m orvek_sim``: the ``orvek-sim`` command line."""

from .cli import main

raise SystemExit(main())
