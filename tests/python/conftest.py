import pytest

import _ostrel_nano


@pytest.fixture(scope="session")
def on():
    return _ostrel_nano


@pytest.fixture(scope="session")
def child_env():
    """Environment for child interpreters: they import the module and the package from where
    this one does, whatever the working directory."""
    import os

    import ostrel_nano

    paths = [os.path.dirname(os.path.abspath(_ostrel_nano.__file__)),
             os.path.dirname(os.path.dirname(os.path.abspath(ostrel_nano.__file__)))]
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(paths + [env.get("PYTHONPATH", "")])
    return env
