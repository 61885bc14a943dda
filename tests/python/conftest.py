import pytest

import _ostrel_nano


@pytest.fixture(scope="session")
def on():
    return _ostrel_nano
