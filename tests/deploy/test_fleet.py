"""The fleet example for real: two agents scraped through file_sd by a Prometheus running
deploy/prometheus/prometheus.yml with the rules, and a central Prometheus federating it with
central.yml. Agent a watches one stream; agent b one stream and one that never receives."""
import os
import re
import sys
import unittest

import deploytest as dt


def instances(result):
    return sorted(r["metric"].get("instance", "") for r in result)


class Fleet(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.procs = p = dt.Processes()
        try:
            agent, loadsend = os.environ["SW_AGENT"], os.environ["SW_LOADSEND"]
            pa, pb, silent = dt.free_port(), dt.free_port(), dt.free_port()
            dt.start_sender(p, loadsend, "sender-a", pa)
            dt.start_sender(p, loadsend, "sender-b", pb)
            cls.a = dt.start_agent(p, agent, "agent-a", [f"udp://:{pa}"])
            cls.b = dt.start_agent(p, agent, "agent-b", [f"udp://:{pb}", f"udp://:{silent}"])
            cls.silent = f"udp://:{silent}"
            targets = f"- targets: ['{cls.a}', '{cls.b}']\n  labels:\n    site: test\n"
            cls.prom = dt.Prometheus(p, "prometheus", "prometheus.yml",
                                     ["prometheus.yml", "sigwarden-rules.yml"],
                                     {"targets/agents.yml": targets})
            cls.want = sorted([cls.a, cls.b])
            # Every recording rule has been evaluated on both agents' data.
            dt.wait_for("both agents in the recording rules", lambda: instances(
                cls.prom.query("sigwarden:agent_availability:ratio")) == cls.want)
        except BaseException:
            p.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.procs.close()

    def test_recording_rules_cover_both_agents(self):
        records = [r["record"] for r in dt.rule_list() if "record" in r]
        self.assertGreater(len(records), 4)
        for name in records:
            with self.subTest(record=name):
                got = dt.wait_for(name, lambda: self.prom.query(name))
                if name.startswith("sigwarden:fleet_"):
                    self.assertEqual(len(got), 1)
                else:
                    self.assertEqual(sorted(set(instances(got))), self.want)
        # Agent b has one of its two streams off air.
        dt.wait_for("availability a=1, b=0.5", lambda: {
            r["metric"]["instance"]: float(r["value"][1])
            for r in self.prom.query("sigwarden:agent_availability:ratio")} ==
            {self.a: 1.0, self.b: 0.5})

    def test_alert_rules_read_series_of_both_agents(self):
        for rule in (r for r in dt.rule_list() if "alert" in r):
            for name in dt.metric_names(rule["expr"]):
                with self.subTest(alert=rule["alert"], metric=name):
                    got = self.prom.query(f'count by (instance) ({{__name__="{name}",job="sigwarden"}})')
                    self.assertEqual(instances(got), self.want)

    def test_stream_down_names_the_silent_stream_only(self):
        down = next(r["expr"] for r in dt.rule_list() if r.get("alert") == "SigwardenStreamDown")
        got = dt.wait_for("the silent stream off air", lambda: self.prom.query(down))
        self.assertEqual([(r["metric"]["instance"], r["metric"]["source"]) for r in got],
                         [(self.b, self.silent)])
        history = next(r["expr"] for r in dt.rule_list()
                       if r.get("alert") == "SigwardenHistoryNotRecording")
        self.assertEqual(self.prom.query(history), [])

    def test_dashboard_queries_run_on_the_fleet(self):
        # Grafana's variables as "All"; a query without a filtering comparison has data (the
        # alerts' annotation has none until an alert has fired).
        for expr in dt.dashboard_exprs():
            q = (expr.replace("$__rate_interval", "1m").replace('"$instance"', '".*"')
                 .replace('"$source"', '".*"'))
            with self.subTest(expr=expr):
                self.assertNotIn("$", q)
                self.prom.query(q)
                if "ALERTS" not in q and not re.search(r"[<>]|==", re.sub(r"\{[^}]*\}", "", q)):
                    self.assertNotEqual(dt.wait_for(q, lambda: self.prom.query(q)), [])

    def test_central_server_federates_the_recorded_series(self):
        sites = f"- targets: ['{self.prom.addr}']\n"
        central = dt.Prometheus(self.procs, "central", "central.yml", ["central.yml"],
                                {"sites/sites.yml": sites})
        got = dt.wait_for("federated series", lambda: (r := central.query(
            "sigwarden:agent_availability:ratio")) and instances(r) == self.want and r)
        self.assertEqual({x["metric"]["site"] for x in got}, {"test"})
        self.assertEqual(instances(central.query('up{job="sigwarden"}')), self.want)


if __name__ == "__main__":
    sys.exit(unittest.main(verbosity=2))
