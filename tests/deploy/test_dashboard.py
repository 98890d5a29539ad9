"""Every metric name the Grafana dashboard and the alert rules query exists: the agent's own in a
real scrape of an agent watching a stream, the recorded ones in the rules file."""
import os
import sys
import unittest

import deploytest as dt

PROMETHEUS_OWN = {"up", "scrape_duration_seconds", "ALERTS"}


class MetricNames(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.procs = dt.Processes()
        try:
            port = dt.free_port()
            dt.start_sender(cls.procs, os.environ["SW_LOADSEND"], "sender", port)
            addr = dt.start_agent(cls.procs, os.environ["SW_AGENT"], "agent", [f"udp://:{port}"])
            # The families that come only once data, PCRs and the history are there.
            wanted = {"sigwarden_ts_pcr_interval_ms", "sigwarden_stream_uptime_ratio",
                      "sigwarden_ts_pid_bitrate_mbps", "sigwarden_transport_socket_drops_total"}
            cls.scraped = dt.wait_for("a full scrape",
                                      lambda: (n := dt.scrape_names(addr)) >= wanted and n)
        except BaseException:
            cls.procs.close()
            raise
        cls.recorded = {r["record"] for r in dt.rule_list() if "record" in r}

    @classmethod
    def tearDownClass(cls):
        cls.procs.close()

    def check(self, exprs):
        names = set().union(*(dt.metric_names(e) for e in exprs))
        recorded = {n for n in names if ":" in n}
        self.assertEqual(recorded - self.recorded, set(), "recording rules that do not exist")
        agent = names - recorded - PROMETHEUS_OWN
        self.assertEqual(agent - self.scraped, set(), "names the agent does not export")
        return names

    def test_dashboard_queries(self):
        names = self.check(dt.dashboard_exprs())
        # The reader really found the names (an empty set would pass the checks above).
        self.assertLessEqual({"sigwarden_health_state", "sigwarden_ts_pcr_interval_ms",
                              "sigwarden:fleet_availability:ratio", "up", "ALERTS"}, names)

    def test_rule_expressions(self):
        names = self.check(r["expr"] for r in dt.rule_list())
        self.assertLessEqual({"sigwarden_ts_cc_errors_total", "scrape_duration_seconds",
                              "sigwarden:stream_on_air"}, names)


class ReadingNames(unittest.TestCase):
    def test_cases(self):
        cases = {
            'rate(sigwarden_ts_cc_errors_total{source=~"$source"}[$__rate_interval]) > 0.1':
                {"sigwarden_ts_cc_errors_total"},
            'sum by (job, instance) (a:b) unless on (job) count without (x) (c_total offset 5m)':
                {"a:b", "c_total"},
            'x{state="receiving or down"} == bool 1 and ignoring(pid) group_left(name) y':
                {"x", "y"},
            'histogram_quantile(0.9, rate(h_bucket[5m])) * 1e3 / scalar(z)': {"h_bucket", "z"},
        }
        for expr, want in cases.items():
            with self.subTest(expr=expr):
                self.assertEqual(dt.metric_names(expr), want)


if __name__ == "__main__":
    sys.exit(unittest.main(verbosity=2))
