"""How pytest-xdist hands the whole-system tests to its workers.

xdist's own "load" schedule sends each worker a run of tests ahead and stops
sending once every test is handed out: a worker whose run holds the
minute-long soaks goes on alone for minutes after the other has finished
(the side-by-side phase took half again as long as its tests' own time).
Here a worker holds two tests at a time, the one it runs and the next (xdist
needs to know the next to tear fixtures down in time), and gets another each
time one ends; the tests marked long_running are handed out first, so that
they run at once on different workers rather than one after the other at the
end.
"""

from xdist.scheduler import LoadScheduling

QUEUED_PER_WORKER = 2


def long_running_first(items):
    """Reorders `items` in place: the long_running tests first, otherwise in
    the order pytest gave (which keeps a module's shared fixtures together)."""
    items.sort(key=lambda item: item.get_closest_marker("long_running") is None)


class OneTestAtATime(LoadScheduling):
    def schedule(self):
        assert self.collection_is_completed
        if self.collection is not None:  # a later call: as when a test ends
            for node in self.nodes:
                self.check_schedule(node)
            return
        if not self._check_nodes_have_same_collection():
            self.log("**Different tests collected, aborting run**")
            return
        self.collection = list(self.node2collection.values())[0]
        self.pending[:] = range(len(self.collection))
        # round robin, so that the first tests go to different workers
        for _ in range(QUEUED_PER_WORKER):
            for node in self.nodes:
                self._send_tests(node, 1)
        if not self.pending:
            for node in self.nodes:
                node.shutdown()

    def check_schedule(self, node, duration=0):
        if node.shutting_down:
            return
        if self.pending:
            missing = QUEUED_PER_WORKER - len(self.node2pending[node])
            if missing > 0:
                self._send_tests(node, missing)
        else:
            node.shutdown()
