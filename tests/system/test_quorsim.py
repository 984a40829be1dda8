"""What the tests read from the simulated appliance itself: the system log
holds every message a command sent, however far its collector lags."""

LOGGER = ("import syslog\n"
          "for i in range({count}):\n"
          "    syslog.syslog(syslog.LOG_ERR, f'line {{i}}')\n")


def test_syslog_holds_every_message_once_the_command_has_ended(make_sim):
    sim = make_sim()
    # Fewer than the socket's queue holds (net.unix.max_dgram_qlen, 10 by
    # default), so the command never waits for the collector.
    count = 8
    expected = [f"line {i}" for i in range(count)]
    for runs in range(1, 4):
        # The collector stopped, as a thread of a loaded machine may be while
        # the command runs and ends.
        with sim.catcher.lock:
            result = sim.run(["/usr/bin/python3", "-c", LOGGER.format(count=count)])
        assert result.status == 0, result.stderr
        assert sim.syslog() == expected * runs
