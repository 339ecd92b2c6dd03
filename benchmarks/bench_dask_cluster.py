"""Wall time of Robustness.fit: the Dask path on a LocalCluster of four worker
processes against the numpy path (its five threads) at the same n, for a
GradientBoostingRegressor and a LogisticRegression; three perturbed columns of
ten, round_size 10. Prints the times and their ratio measured in this one run
(no target).

Run:  python benchmarks/bench_dask_cluster.py [--rows N] [--chunk-rows C] [--workers W]
"""

import argparse
import time
import warnings

import numpy as np
from sklearn.ensemble import GradientBoostingRegressor
from sklearn.linear_model import LogisticRegression

from vemra.diagnoser.jostlekit import Robustness
from vemra.diagnoser.scale import DaskEstimator, to_dask


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--chunk-rows", type=int, default=50_000)
    parser.add_argument("--workers", type=int, default=4)
    args = parser.parse_args()
    import distributed

    rng = np.random.default_rng(0)
    n = args.rows
    x = rng.normal(size=(n, 10))
    y_reg = x[:, :4].sum(axis=1) + 0.5 * rng.normal(size=n)
    y_clf = (x[:, :3].sum(axis=1) + rng.normal(size=n) > 0).astype(int)
    names = [f"f{i}" for i in range(10)]
    cases = (
        ("GradientBoostingRegressor",
         GradientBoostingRegressor(n_estimators=50, random_state=0).fit(x[:20_000], y_reg[:20_000]), y_reg),
        ("LogisticRegression", LogisticRegression().fit(x, y_clf), y_clf),
    )
    print(f"(c) n = {n:,} rows x 10 features, 3 perturbed, round_size 10; Dask blocks of {args.chunk_rows:,} rows "
          f"on a LocalCluster of {args.workers} worker processes (1 thread each)")
    warnings.simplefilter("ignore")  # large graphs: the noise draws travel in them
    with distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None) as cluster, \
            distributed.Client(cluster):
        xd = to_dask(x, args.chunk_rows)
        for name, model, y in cases:
            times = {}
            for path, data, estimator in (("numpy", x, model), ("dask", xd, DaskEstimator(model))):
                run = Robustness(estimator, feature_names=names, change_cols=["f0", "f3", "f7"])
                start = time.perf_counter()
                run.fit(data, y)
                times[path] = time.perf_counter() - start
            print(f"    {name:26s} numpy threads {times['numpy']:7.2f} s   Dask cluster {times['dask']:7.2f} s   "
                  f"Dask / numpy x{times['dask'] / times['numpy']:5.2f}")


if __name__ == "__main__":
    main()
