"""``python -m vemra.diagnoser``: the command line of vemra.diagnoser.report."""

from vemra.diagnoser.report import main

raise SystemExit(main())
