"""The one error the simulated appliance raises: a fixture it cannot build,
a machine it cannot start or a command it cannot run.  Its own module so
that the kinds, the simulation and the machines each import it without
importing one another."""


class SimError(Exception):
    pass
