#!/usr/bin/python3
"""Plays a UPnP internet gateway on loopback for the port-mapping tests.

Answers the root description (GET /rootDesc.xml) and the SOAP actions of its
WANIPConnection service (POST /ctl/IPConn): AddPortMapping, DeletePortMapping,
GetSpecificPortMappingEntry, GetExternalIPAddress, GetStatusInfo,
GetConnectionTypeInfo. Nothing is sent to any multicast group: clients are handed the
description URL directly.

The port mappings and the actions called are written to --state after every request
(replaced atomically), one per line, so the test reads what the gateway holds:
  mapping <protocol> <external port> <internal port> <client> <enabled 0|1> <description>
  action <name>
--initial names a file of mapping lines the gateway starts with. --refuse makes every
AddPortMapping and DeletePortMapping fail with UPnP error 501.

Binds 127.0.0.1 on a port the system picks and writes it to --port-file once listening.
Ends when its parent goes away or after --lifetime seconds, whichever comes first.
"""

import argparse
import http.server
import os
import re
import threading
import time
import xml.etree.ElementTree as ET

SERVICE = "urn:schemas-upnp-org:service:WANIPConnection:1"

def service_list(service_type, service_id, control, scpd):
    """The one service a device of the gateway offers."""
    return ("<serviceList><service>\n"
            "<serviceType>urn:schemas-upnp-org:service:%s</serviceType>\n"
            "<serviceId>urn:upnp-org:serviceId:%s</serviceId>\n"
            "<controlURL>/ctl/%s</controlURL><eventSubURL>/evt/%s</eventSubURL><SCPDURL>/%s</SCPDURL>\n"
            "</service></serviceList>\n" % (service_type, service_id, control, control, scpd))


def device(device_type, name, number, service, about="", children=""):
    """A device with its service and, nested, the devices below it."""
    inner = "<deviceList>%s</deviceList>\n" % children if children else ""
    return ("<device>\n"
            "<deviceType>urn:schemas-upnp-org:device:%s</deviceType>\n"
            "<friendlyName>%s</friendlyName>\n%s"
            "<UDN>uuid:00000000-0000-0000-0000-%012d</UDN>\n%s%s</device>"
            % (device_type, name, about, number, service, inner))


# The gateway, its WAN device and, inside that, the connection device whose service maps ports.
ROOT_DESC = ('<?xml version="1.0"?>\n'
             '<root xmlns="urn:schemas-upnp-org:device-1-0">\n'
             "<specVersion><major>1</major><minor>0</minor></specVersion>\n"
             + device("InternetGatewayDevice:1", "Loopback test gateway", 1,
                      service_list("Layer3Forwarding:1", "L3Forwarding1", "L3F", "L3F.xml"),
                      about="<manufacturer>tests</manufacturer>\n<modelName>fake</modelName>\n",
                      children=device("WANDevice:1", "WAN device", 2,
                                      service_list("WANCommonInterfaceConfig:1", "WANCommonIFC1", "CmnIfCfg",
                                                   "WANCfg.xml"),
                                      children=device("WANConnectionDevice:1", "WAN connection", 3,
                                                      service_list("WANIPConnection:1", "WANIPConn1", "IPConn",
                                                                   "WANIPCn.xml"))))
             + "\n</root>\n")


def envelope(body):
    return ('<?xml version="1.0"?>\r\n'
            '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">'
            "<s:Body>%s</s:Body></s:Envelope>\r\n" % body)


def response(action, fields):
    inner = "".join("<%s>%s</%s>" % (k, v, k) for k, v in fields)
    return envelope('<u:%sResponse xmlns:u="%s">%s</u:%sResponse>' % (action, SERVICE, inner, action))


def fault(code, text):
    return envelope(
        "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
        '<detail><UPnPError xmlns="urn:schemas-upnp-org:control-1-0">'
        "<errorCode>%d</errorCode><errorDescription>%s</errorDescription>"
        "</UPnPError></detail></s:Fault>" % (code, text))


class Gateway:
    def __init__(self, state_path, initial, refuse):
        self.lock = threading.Lock()
        self.state_path = state_path
        self.refuse = refuse
        self.mappings = {}
        for m in initial:
            self.mappings[(m["protocol"], m["external_port"])] = m
        self.actions = []
        self.save()

    def save(self):
        lines = []
        for key in sorted(self.mappings):
            m = self.mappings[key]
            lines.append("mapping %s %d %d %s %d %s" % (
                m["protocol"], m["external_port"], m["internal_port"], m["internal_client"],
                1 if m["enabled"] else 0, m["description"]))
        lines += ["action " + a for a in self.actions]
        tmp = self.state_path + ".tmp"
        with open(tmp, "w") as f:
            f.write("".join(line + "\n" for line in lines))
        os.replace(tmp, self.state_path)

    def handle(self, action, args):
        with self.lock:
            self.actions.append(action)
            try:
                return self.dispatch(action, args)
            finally:
                self.save()

    def dispatch(self, action, args):
        if action == "GetStatusInfo":
            return 200, response(action, [("NewConnectionStatus", "Connected"),
                                          ("NewLastConnectionError", "ERROR_NONE"),
                                          ("NewUptime", "1000")])
        if action == "GetExternalIPAddress":
            return 200, response(action, [("NewExternalIPAddress", "192.0.2.1")])
        if action == "GetConnectionTypeInfo":
            return 200, response(action, [("NewConnectionType", "IP_Routed"),
                                          ("NewPossibleConnectionTypes", "IP_Routed")])
        try:
            key = (args.get("NewProtocol", ""), int(args.get("NewExternalPort", "")))
        except ValueError:
            return 500, fault(402, "Invalid Args")
        if action == "GetSpecificPortMappingEntry":
            m = self.mappings.get(key)
            if m is None:
                return 500, fault(714, "NoSuchEntryInArray")
            return 200, response(action, [
                ("NewInternalPort", str(m["internal_port"])),
                ("NewInternalClient", m["internal_client"]),
                ("NewEnabled", "1" if m["enabled"] else "0"),
                ("NewPortMappingDescription", m["description"]),
                ("NewLeaseDuration", str(m.get("lease", 0)))])
        if action == "AddPortMapping":
            if self.refuse:
                return 500, fault(501, "ActionFailed")
            m = self.mappings.get(key)
            client = args.get("NewInternalClient", "")
            if m is not None and m["internal_client"] != client:
                return 500, fault(718, "ConflictInMappingEntry")
            self.mappings[key] = {
                "protocol": key[0], "external_port": key[1],
                "internal_port": int(args.get("NewInternalPort", "0") or 0),
                "internal_client": client,
                "enabled": args.get("NewEnabled", "1") == "1",
                "description": args.get("NewPortMappingDescription", ""),
                "lease": int(args.get("NewLeaseDuration", "0") or 0)}
            return 200, response(action, [])
        if action == "DeletePortMapping":
            if self.refuse:
                return 500, fault(501, "ActionFailed")
            if key not in self.mappings:
                return 500, fault(714, "NoSuchEntryInArray")
            del self.mappings[key]
            return 200, response(action, [])
        return 500, fault(401, "Invalid Action")


def make_handler(gateway):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def send(self, code, body, content_type='text/xml; charset="utf-8"'):
            data = body.encode()
            self.send_response(code)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if self.path == "/rootDesc.xml":
                self.send(200, ROOT_DESC)
            else:
                self.send(404, "")

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            if length < 0 or length > 65536:
                self.send(400, "")
                return
            body = self.rfile.read(length)
            soap_action = self.headers.get("SOAPAction", "").strip('"')
            action = soap_action.split("#")[-1]
            args = {}
            try:
                root = ET.fromstring(body)
                for element in root.iter():
                    tag = re.sub(r"^\{.*\}", "", element.tag)
                    if tag.startswith("New"):
                        args[tag] = (element.text or "").strip()
            except ET.ParseError:
                self.send(500, fault(402, "Invalid Args"))
                return
            if self.path != "/ctl/IPConn":
                self.send(500, fault(401, "Invalid Action"))
                return
            code, reply = gateway.handle(action, args)
            self.send(code, reply)

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--state", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--initial")
    parser.add_argument("--refuse", action="store_true")
    parser.add_argument("--lifetime", type=float, default=120.0)
    args = parser.parse_args()

    initial = []
    if args.initial:
        with open(args.initial) as f:
            for line in f:
                parts = line.rstrip("\n").split(" ", 6)
                if len(parts) == 7 and parts[0] == "mapping":
                    initial.append({"protocol": parts[1], "external_port": int(parts[2]),
                                    "internal_port": int(parts[3]),
                                    "internal_client": parts[4], "enabled": parts[5] == "1",
                                    "description": parts[6], "lease": 0})
    gateway = Gateway(args.state, initial, args.refuse)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(gateway))
    server.daemon_threads = True
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, args.port_file)

    threading.Thread(target=server.serve_forever, daemon=True).start()
    parent = os.getppid()
    end = time.monotonic() + args.lifetime
    while time.monotonic() < end and os.getppid() == parent:
        time.sleep(0.2)
    server.shutdown()


if __name__ == "__main__":
    main()
