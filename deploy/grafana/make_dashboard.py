#!/usr/bin/env python3
"""Writes sigwarden.json, the Grafana dashboard for a fleet of sigwarden agents.

Edit the panels here and run it again (python3 deploy/grafana/make_dashboard.py); the JSON is
what Grafana imports (Dashboards > New > Import, or a provisioning directory).
"""
import json
import os

DS = {"type": "prometheus", "uid": "${datasource}"}
SEL = 'instance=~"$instance",source=~"$source"'
_ids = iter(range(1, 1000))


def target(expr, legend="", instant=False, fmt="time_series", ref="A"):
    t = {"datasource": DS, "expr": expr, "legendFormat": legend, "refId": ref}
    if instant:
        t.update({"instant": True, "range": False})
    if fmt != "time_series":
        t["format"] = fmt
    return t


def panel(kind, title, x, y, w, h, targets, unit=None, desc=None, **extra):
    p = {"id": next(_ids), "type": kind, "title": title, "datasource": DS,
         "gridPos": {"x": x, "y": y, "w": w, "h": h}, "targets": targets,
         "fieldConfig": {"defaults": {}, "overrides": []}, "options": {}}
    if unit:
        p["fieldConfig"]["defaults"]["unit"] = unit
    if desc:
        p["description"] = desc
    p.update(extra)
    return p


def row(title, y):
    return {"id": next(_ids), "type": "row", "title": title, "collapsed": False,
            "gridPos": {"x": 0, "y": y, "w": 24, "h": 1}, "panels": []}


def ratio_stat(title, expr, x, y, desc):
    p = panel("stat", title, x, y, 6, 4, [target(expr, instant=True)], unit="percentunit",
              desc=desc)
    p["fieldConfig"]["defaults"].update({"min": 0, "max": 1, "decimals": 2, "thresholds": {
        "mode": "absolute", "steps": [{"color": "red", "value": None},
                                      {"color": "orange", "value": 0.99},
                                      {"color": "green", "value": 0.999}]}})
    return p


STATES = ["receiving", "degraded", "stalled", "no_data", "down", "connecting"]
COLORS = {"receiving": "green", "degraded": "orange", "stalled": "red", "no_data": "purple",
          "down": "dark-red", "connecting": "blue"}

panels = [
    row("Fleet overview", 0),
    ratio_stat("Streams on air now", "sigwarden:fleet_availability:ratio", 0, 1,
               "Share of all streams RECEIVING or DEGRADED."),
    ratio_stat("Fleet SLA (24 h)", "sigwarden:fleet_sla:ratio24h", 6, 1,
               "Mean of the streams' 24-hour availability, as the agents count it."),
    panel("stat", "Agents up", 12, 1, 6, 4,
          [target('sum(up{job="sigwarden"})', instant=True, ref="A"),
           target('count(up{job="sigwarden"})', "of", instant=True, ref="B")],
          desc="Agents answering the scrape, of those configured."),
    panel("stat", "Streams by state", 18, 1, 6, 4,
          [target('sum by (state) (sigwarden:agent_streams:count{instance=~"$instance"})',
                  "{{state}}", instant=True)],
          fieldConfig={"defaults": {}, "overrides": [
              {"matcher": {"id": "byName", "options": s},
               "properties": [{"id": "color", "value": {"mode": "fixed", "fixedColor": c}}]}
              for s, c in COLORS.items()]}),
    panel("timeseries", "Availability per agent", 0, 5, 12, 8,
          [target('sigwarden:agent_availability:ratio{instance=~"$instance"}', "{{instance}}")],
          unit="percentunit"),
    panel("table", "Streams off air or degraded", 12, 5, 12, 8,
          [target('sigwarden_health_state{instance=~"$instance",state!="receiving"} == 1',
                  instant=True, fmt="table")],
          transformations=[{"id": "organize", "options": {
              "excludeByName": {"Time": True, "Value": True, "__name__": True, "job": True}}}]),

    row("Stream detail", 13),
    panel("state-timeline", "Health", 0, 14, 24, 5,
          [target(f'sigwarden_health_state{{{SEL}}} == 1', "{{instance}} {{source}} {{state}}")],
          desc="The state each stream was in (the agent's health decision every interval)."),
    panel("timeseries", "TS bitrate and arrival rate", 0, 19, 12, 8,
          [target(f'sigwarden_ts_bitrate_mbps{{{SEL}}}', "{{source}} TS", ref="A"),
           target(f'sigwarden_ts_payload_bitrate_mbps{{{SEL}}}', "{{source}} payload", ref="B"),
           target(f'sigwarden_transport_recv_mbps{{{SEL}}}', "{{source}} arrival", ref="C")],
          unit="Mbits"),
    panel("timeseries", "Continuity errors and packet loss", 12, 19, 12, 8,
          [target(f'rate(sigwarden_ts_cc_errors_total{{{SEL}}}[$__rate_interval])',
                  "{{source}} CC errors/s", ref="A"),
           target(f'rate(sigwarden_ts_lost_packets_estimate_total{{{SEL}}}[$__rate_interval])',
                  "{{source}} lost packets/s", ref="B"),
           target(f'rate(sigwarden_transport_socket_drops_total{{{SEL}}}[$__rate_interval])',
                  "{{source}} socket drops/s", ref="C")],
          unit="short"),
    panel("timeseries", "PCR interval and jitter", 0, 27, 12, 8,
          [target(f'sigwarden_ts_pcr_interval_ms{{{SEL}}}', "{{source}} PID {{pid}} interval",
                  ref="A"),
           target(f'sigwarden_ts_pcr_jitter_ms{{{SEL}}}', "{{source}} PID {{pid}} jitter",
                  ref="B")],
          unit="ms", desc="TR 101 290 allows at most 40 ms between PCRs."),
    panel("timeseries", "TR 101 290 errors", 12, 27, 12, 8,
          [target(f'sum by (source, indicator) (increase(sigwarden_tr101290_errors_total{{{SEL}}}'
                  f'[$__rate_interval])) > 0', "{{source}} {{indicator}}")],
          unit="short"),
    panel("timeseries", "Largest gap between packets", 0, 35, 12, 8,
          [target(f'sigwarden_transport_max_gap_seconds{{{SEL}}}', "{{source}}")], unit="s"),
    panel("timeseries", "Bitrate per PID", 12, 35, 12, 8,
          [target(f'sigwarden_ts_pid_bitrate_mbps{{{SEL}}}', "{{source}} {{pid}} {{label}}")],
          unit="Mbits"),

    row("SLA", 43),
    panel("table", "Availability per stream (24 h)", 0, 44, 24, 10,
          [target(f'sigwarden:stream_sla:ratio24h{{{SEL}}}', instant=True, fmt="table", ref="A"),
           target(f'sigwarden_stream_degraded_ratio{{{SEL}}}', instant=True, fmt="table",
                  ref="B"),
           target(f'sigwarden_stream_incidents_window{{{SEL}}}', instant=True, fmt="table",
                  ref="C"),
           target(f'sigwarden_stream_incidents_open{{{SEL}}}', instant=True, fmt="table",
                  ref="D"),
           target(f'sigwarden:stream_availability:ratio1h{{{SEL}}}', instant=True, fmt="table",
                  ref="E")],
          transformations=[
              {"id": "merge", "options": {}},
              {"id": "organize", "options": {
                  "excludeByName": {"Time": True, "job": True},
                  "renameByName": {"Value #A": "SLA 24 h", "Value #B": "degraded 24 h",
                                   "Value #C": "incidents 24 h", "Value #D": "open incidents",
                                   "Value #E": "available 1 h"}}}],
          fieldConfig={"defaults": {}, "overrides": [
              {"matcher": {"id": "byRegexp", "options": "SLA.*|degraded.*|available.*"},
               "properties": [{"id": "unit", "value": "percentunit"},
                              {"id": "decimals", "value": 3}]}]}),
]


def query_var(name, label, query, multi=True):
    return {"name": name, "label": label, "type": "query", "datasource": DS,
            "query": {"query": query, "refId": name}, "definition": query, "refresh": 2,
            "includeAll": True, "multi": multi, "allValue": ".*", "sort": 1,
            "current": {"selected": True, "text": "All", "value": "$__all"}}


dashboard = {
    "uid": "sigwarden-fleet",
    "title": "sigwarden fleet",
    "description": "Streams watched by sigwarden agents: fleet overview, per-stream detail, SLA.",
    "tags": ["sigwarden", "mpeg-ts"],
    "timezone": "browser",
    "schemaVersion": 38,
    "version": 1,
    "editable": True,
    "refresh": "30s",
    "time": {"from": "now-6h", "to": "now"},
    "templating": {"list": [
        {"name": "datasource", "label": "Prometheus", "type": "datasource",
         "query": "prometheus", "current": {}, "hide": 0},
        query_var("instance", "Agent", "label_values(sigwarden_health_state, instance)"),
        query_var("source", "Stream",
                  'label_values(sigwarden_health_state{instance=~"$instance"}, source)'),
    ]},
    "annotations": {"list": [
        {"name": "Incidents", "datasource": DS, "enable": True, "iconColor": "red",
         "expr": 'sigwarden_stream_incidents_open{instance=~"$instance",source=~"$source"} > 0',
         "step": "30s", "titleFormat": "Incident open",
         "textFormat": "{{instance}} {{source}}", "useValueForTime": False},
        {"name": "Alerts", "datasource": DS, "enable": True, "iconColor": "orange",
         "expr": 'ALERTS{alertname=~"Sigwarden.*",alertstate="firing"}', "step": "30s",
         "titleFormat": "{{alertname}}", "textFormat": "{{instance}} {{source}}"},
    ]},
    "panels": panels,
}

if __name__ == "__main__":
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sigwarden.json")
    with open(out, "w", encoding="utf-8") as f:
        json.dump(dashboard, f, indent=2, ensure_ascii=False)
        f.write("\n")
