"""Diagnostics for fitted predictive models.

Submodules:

- ``vemra.diagnoser.jostlekit``: robustness to Gaussian input noise
  (``Robustness``, ``RobustnessComp``, ``RobustnessGraph``).
- ``vemra.diagnoser.gaplens``: residual analysis (``ResidualPlot``, ``ResidualGraph``).
- ``vemra.diagnoser.resilience``: the worst-sample evaluator ``ResilienceSingle``.

Import each submodule on its own; none is imported here.
"""
