"""Drive the halsim host from Python.

    import halsim
    with halsim.Host() as h:
        h.load("halt_keeper")
        h.newthread("servo", 1_000_000)
        h.addf("halt-keeper.0", "servo")
        h.net("estop-reset", "halt-keeper.0.reset")
        h.sets("estop-reset", True)
        h.step()
        assert h.getp("halt-keeper.0.ok-out")

Failures raise halsim.Error with halsim's own message. See docs/python.md.
"""
import atexit as _atexit
import weakref as _weakref

from ._halsim import (  # noqa: F401
    Batch,
    CompInfo,
    Component,
    Error,
    ExploreResult,
    FunctInfo,
    Host as _Host,
    ParamInfo,
    PinInfo,
    SignalInfo,
    ThreadInfo,
    Violation,
)

from .campaign import CampaignResult, campaign  # noqa: E402,F401
from .golden import assert_matches_golden  # noqa: E402,F401

__all__ = ["assert_matches_golden", "campaign", "CampaignResult", "Host", "Batch", "Component", "Error", "CompInfo", "PinInfo", "ParamInfo", "FunctInfo", "SignalInfo",
           "ThreadInfo", "ExploreResult", "Violation"]

_open = _weakref.WeakSet()


class Host(_Host):
    __doc__ = _Host.__doc__

    def __init__(self, module_path=None, shmem=1 << 20):
        """module_path: directories searched for plug-ins first (then
        HALSIM_MODULE_PATH, then the build's modules); shmem: bytes of HAL
        shared memory. Raises halsim.Error while another Host is open."""
        super().__init__(module_path, shmem)
        _open.add(self)


# Threads and plug-ins stop while the interpreter still stands.
@_atexit.register
def _close_open_hosts():
    for h in list(_open):
        try:
            h.close()
        except Error:
            pass
