"""The engine, the data client and the factor study in the workers of a `multiprocessing.Pool`, as a
researcher spreads studies over processes: each start method answers as the parent does, in time,
and the workers leave nothing for the resource tracker to clean up.

Mended: in a worker made by fork (the default on Linux), a run with a field that is not a price
never returned (the engine's worker pool had no threads in the child), nor did a read of a folder
of large files once the parent had read one (the same of the data client's read pool); a worker
made by spawn or forkserver that imported the engine left "leaked semaphore objects" (its pool's
queue) when its Pool ended it.
"""
import os
import subprocess
import sys
import textwrap

import pyarrow.compute as pc
import pyarrow.parquet as pq
import pytest

# Run in a process of its own, so that the test process's threads are not forked.  Every folder of
# two files or more is read on the data client's read pool (_POOL_ROWS = 1 in the parent and in every
# worker); the parent reads first, so that a forked worker inherits the parent's pools.
SCRIPT = textwrap.dedent("""
    import multiprocessing
    import sys

    import numpy as np


    def study(folder):
        import wexmoor
        from wexmoor import store
        from zorbel import RANK, REF, Factor
        from zorbel.engine_v2 import execute_factor
        from zorbel.notebook import factor_analysis

        store._POOL_ROWS = 1
        wexmoor.init(folder)  # the tables loaded before are dropped: read again, on the pool
        ids = list(wexmoor.all_instruments("CS").order_book_id)
        prices = wexmoor.get_price(ids, "2019-01-02", "2020-12-31", fields=["close", "num_trades"],
                                   adjust_type="none", expect_df=True)
        frame = execute_factor(Factor("close") + Factor("pe_ratio"), ids, "2020-06-01", "2020-12-31")
        close = Factor("close")
        result = factor_analysis(RANK(1 - close / REF(close, 5)), 1, "2020-07-01", "2020-12-31",
                                 universe="000905.XSHG")
        return (round(float(np.nansum(prices.values)), 3), round(float(np.nansum(frame.values)), 3),
                round(float(np.nansum(np.asarray(result.ic, dtype=float))), 9))


    if __name__ == "__main__":
        folder, methods = sys.argv[1], sys.argv[2:]
        print("parent", study(folder), flush=True)
        for method in methods:
            with multiprocessing.get_context(method).Pool(2) as pool:
                print(method, pool.apply_async(study, (folder,)).get(timeout=120), flush=True)
""")


@pytest.fixture(scope="module")
def folder_store(sample_store, tmp_path_factory):
    """The sample store with its prices and daily factors held as a file per year."""
    import shutil

    path = tmp_path_factory.mktemp("workers") / "store"
    shutil.copytree(sample_store, path)
    for name in ("prices.parquet", "factors_daily.parquet"):
        table = pq.read_table(path / name)
        os.remove(path / name)
        (path / name).mkdir()
        years = pc.year(table.column("date"))
        for year in sorted(set(years.to_pylist())):
            pq.write_table(table.filter(pc.equal(years, year)), path / name / "{}.parquet".format(year))
    return path


@pytest.mark.parametrize("method", ["fork", "forkserver", "spawn"])
def test_a_study_in_a_pool_worker_answers_as_the_parent_does(tmp_path, folder_store, method):
    script = tmp_path / "workers.py"
    script.write_text(SCRIPT)
    done = subprocess.run([sys.executable, str(script), str(folder_store), method],
                          capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.split("\n")
    parent, worker = lines[0].split(" ", 1), lines[1].split(" ", 1)
    assert parent[0] == "parent" and worker == [method, parent[1]], done.stdout
    assert "Warning" not in done.stderr and "leaked" not in done.stderr, done.stderr


# A thread of the parent is midway through a call that holds a lock (its read, or the client's making,
# held up) when the worker is forked: the worker's copy of that lock is never released.
MIDWAY = textwrap.dedent("""
    import multiprocessing
    import os
    import sys
    import threading

    import numpy as np
    import wexmoor
    from wexmoor import client, store


    def factor(name):
        return float(np.nansum(wexmoor.get_factor(["000001.XSHE"], name, "2020-01-02", "2020-03-31").to_numpy()))


    def st_days(name):
        return float(sum(client.get_client().execute(name, ["000220.XSHE"], 20190101, 20201231)["000220.XSHE"]))


    if __name__ == "__main__":
        midway, parent = sys.argv[1], os.getpid()
        reading, release = threading.Event(), threading.Event()

        def held_up():
            if os.getpid() == parent and not release.is_set():
                reading.set()
                release.wait()

        if midway == "client":  # the client being made
            class Client(client.Client):
                def __init__(self):
                    held_up()

            client.Client = Client
            call, name = st_days, "get_st_days"
        else:  # the daily factors being opened, or a column of them loaded once they are open
            read = store._Files.read

            def read_held_up(files, columns):
                if files.path.endswith("factors_daily.parquet"):
                    held_up()
                return read(files, columns)

            if midway == "column":
                factor("pe_ratio")
            store._Files.read = read_held_up
            call, name = factor, "pb_ratio" if midway == "column" else "pe_ratio"
        loader = threading.Thread(target=call, args=(name,))
        loader.start()
        reading.wait()
        with multiprocessing.get_context("fork").Pool(1) as pool:
            release.set()  # in the parent only: the child's copy of the lock was taken at the fork
            print(pool.apply_async(call, (name,)).get(timeout=60), call(name), flush=True)
        loader.join()
""")


@pytest.mark.parametrize("midway", ["table", "column", "client"])
def test_a_worker_forked_while_a_thread_holds_a_lock_takes_its_own(tmp_path, midway):
    """Mended: a worker forked while a thread of the parent (the engine's pool, a thread of the user's)
    was opening a table, loading a column of an open one, or making the data client inherited that
    one's lock as held, and waited for ever to take it."""
    script = tmp_path / "midway.py"
    script.write_text(MIDWAY)
    done = subprocess.run([sys.executable, str(script), midway], capture_output=True, text=True, timeout=300,
                          cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    child, parent = done.stdout.split()
    assert child == parent and float(child) != 0


# A forked child uses the engine's shared pool before any run of its own, as a user's context or
# code does, and reads the pool's size; the data client's read pool is sized to the processors the
# process may run on.
FIRST_USE = textwrap.dedent("""
    import os

    from wexmoor import store
    from zorbel.engine_v2.vantry import ThreadPool, ThreadingVantry

    before = ThreadingVantry.pool
    pid = os.fork()
    if pid == 0:
        try:
            class Mine(ThreadingVantry):
                pass

            first = Mine.pool
            answers = (first.apply_async(sum, ([1, 2, 3],)).get(timeout=5), ThreadingVantry.pool.map(abs, [-1, -2]))
            ok = (answers == (6, [1, 2]) and first is ThreadingVantry.pool and first is not before
                  and isinstance(first, ThreadPool) and first._processes == 4)
            os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
            ok = ok and store._reading_pool()._max_workers == 1
            os._exit(0 if ok else 1)
        except BaseException:
            os._exit(2)
    _, status = os.waitpid(pid, 0)
    print(os.waitstatus_to_exitcode(status), ThreadingVantry.pool is before, flush=True)
""")


def test_a_forked_child_has_a_working_pool_before_its_first_run(tmp_path):
    """Mended: until the child's first engine run, its ThreadingVantry.pool was the parent's pool, whose
    threads a fork does not copy: a task put on it never ran.  And wexmoor's read pool took 8 threads
    whatever processors the process was allowed."""
    script = tmp_path / "first_use.py"
    script.write_text(FIRST_USE)
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["0", "True"], (done.stdout, done.stderr)
