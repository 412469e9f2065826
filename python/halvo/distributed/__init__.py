"""Search and verify on a Dask cluster (Debian's python3-distributed).

    >>> from distributed import Client
    >>> import halvo.distributed
    >>> client = Client("tcp://scheduler:8786")
    >>> halvo.distributed.search(client, "/models/default.hlvo", seed, zero_bits=24)
    >>> halvo.distributed.verify(client, "/models/default.hlvo", (seeds, nonces, digests))

search() cuts the range into chunks and returns the smallest qualifying
nonce, the answer of `halvo search` for any number of workers; verify()
checks triples of seed, nonce and digest in parts and returns the verdicts
in input order. The client opens the model for its fingerprint and
dimensions; every worker opens the same path once, keeps it open for the
following tasks, checks before and after each task that the file is still
the one it opened (and its fingerprint where it changed), and fails the task
with WorkerModelError, naming itself and the path, when its file cannot be
opened or is a different model; the client checks a search's answer on its
own file. A worker lost mid-run loses nothing: the scheduler runs its tasks
again elsewhere, and the "halvo.distributed" logger says so.
Before it sends a task, a run asks every worker whether it imports this
version of halvo and opens the model as the client did, and raises
WorkerCheckError, naming each that does not with its address and
interpreter. Ctrl-C on the client cancels the run's tasks.

`python3 -m halvo.distributed search|verify --help` is the same from a
shell, on a scheduler's address or on a LocalCluster of this machine.
"""

from ._models import WorkerModelError
from ._search import search
from ._verify import verify
from ._workers import WorkerCheckError

__all__ = ["search", "verify", "WorkerModelError", "WorkerCheckError"]
