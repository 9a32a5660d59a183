"""Files the package writes that other processes may read while it runs."""

import os
import tempfile


def write_new(path, text, folder=None):
    """Writes ``text`` to ``path`` through a temporary of a unique name, created
    exclusively in ``folder`` (default: the path's own folder), so that a link
    planted under a predictable name is never followed and ``path`` is whole or
    absent."""
    folder = folder or os.path.dirname(path) or "."
    fd, temporary = tempfile.mkstemp(dir=folder, prefix="." + os.path.basename(path) + ".")
    try:
        with os.fdopen(fd, "w") as f:
            f.write(text)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.remove(temporary)
        except OSError:
            pass
        raise
