"""``python -m tarnwick``: the command line (see ``tarnwick.cli``)."""

import sys

from tarnwick.cli import main

sys.exit(main())
