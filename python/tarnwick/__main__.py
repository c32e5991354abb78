"""``python -m tarnwick``: the command line (see ``tarnwick.cli``)."""

import sys

from tarnwick.cli import main

if __name__ == "__main__":
    sys.exit(main())
