"""Prints a JSON list of a pod and a service built with the python3-kubernetes models and
serialised by its API client. Prints SKIP when the package is missing."""

import datetime
import json
import sys

try:
    from kubernetes import client as k
except ImportError:
    print("SKIP: python3-kubernetes is not installed")
    sys.exit(0)

T0 = datetime.datetime(2021, 3, 4, 5, 6, 7, tzinfo=datetime.timezone.utc)
T1 = T0 + datetime.timedelta(minutes=5)

pod = k.V1Pod(
    api_version="v1", kind="Pod",
    metadata=k.V1ObjectMeta(name="web-0", namespace="prod", labels={"app": "web"}),
    spec=k.V1PodSpec(
        init_containers=[k.V1Container(name="init", image="busybox", command=["true"],
                                       resources=k.V1ResourceRequirements())],
        containers=[k.V1Container(
            name="app", image="app:1",
            ports=[k.V1ContainerPort(container_port=8080, name="http", protocol="TCP")],
            env=[k.V1EnvVar(name="NODE", value_from=k.V1EnvVarSource(
                field_ref=k.V1ObjectFieldSelector(field_path="spec.nodeName", api_version="v1")))],
            resources=k.V1ResourceRequirements(limits={"cpu": "2", "memory": "512Mi"},
                                               requests={"cpu": "100m"}),
            readiness_probe=k.V1Probe(http_get=k.V1HTTPGetAction(path="/ready", port=8080),
                                      period_seconds=5),
            liveness_probe=k.V1Probe(_exec=k.V1ExecAction(command=["true"])),
            volume_mounts=[k.V1VolumeMount(name="cfg", mount_path="/etc/cfg", read_only=True)])],
        volumes=[
            k.V1Volume(name="cfg", config_map=k.V1ConfigMapVolumeSource(name="cfg", default_mode=420)),
            k.V1Volume(name="tmp", empty_dir=k.V1EmptyDirVolumeSource()),
            k.V1Volume(name="host", host_path=k.V1HostPathVolumeSource(path="/var/log", type="Directory")),
            k.V1Volume(name="sec", secret=k.V1SecretVolumeSource(secret_name="s", optional=False)),
        ],
        affinity=k.V1Affinity(pod_affinity=k.V1PodAffinity(
            required_during_scheduling_ignored_during_execution=[k.V1PodAffinityTerm(
                topology_key="zone",
                label_selector=k.V1LabelSelector(match_expressions=[
                    k.V1LabelSelectorRequirement(key="app", operator="In", values=["db"])]))])),
        tolerations=[k.V1Toleration(key="gpu", operator="Exists", effect="NoSchedule")],
        host_aliases=[k.V1HostAlias(ip="127.0.0.2", hostnames=["alias"])],
        node_selector={"pool": "a"},
        restart_policy="Always"),
    status=k.V1PodStatus(
        phase="Running", pod_ip="10.1.2.3", qos_class="Burstable",
        pod_i_ps=[k.V1PodIP(ip="10.1.2.3")],
        start_time=T0,
        conditions=[k.V1PodCondition(type="Ready", status="True", last_probe_time=T1,
                                     last_transition_time=T0)],
        container_statuses=[k.V1ContainerStatus(
            name="app", ready=True, restart_count=2, image="app:1", image_id="sha256:ab",
            started=True,
            state=k.V1ContainerState(running=k.V1ContainerStateRunning(started_at=T1)),
            last_state=k.V1ContainerState(terminated=k.V1ContainerStateTerminated(
                exit_code=137, reason="OOMKilled", signal=9, started_at=T0, finished_at=T1)))]))

svc = k.V1Service(
    api_version="v1", kind="Service",
    metadata=k.V1ObjectMeta(name="web"),
    spec=k.V1ServiceSpec(
        type="LoadBalancer", selector={"app": "web"},
        ports=[k.V1ServicePort(name="http", port=80, target_port="http", protocol="TCP"),
               k.V1ServicePort(name="grpc", port=9000, target_port=9001, node_port=31000)],
        session_affinity="None", load_balancer_source_ranges=["10.0.0.0/8"],
        ip_families=["IPv4", "IPv6"], ip_family_policy="PreferDualStack",
        health_check_node_port=32000, load_balancer_class="internal"),
    status=k.V1ServiceStatus(load_balancer=k.V1LoadBalancerStatus(ingress=[
        k.V1LoadBalancerIngress(ip="203.0.113.9", ports=[
            k.V1PortStatus(port=80, protocol="TCP", error="Pending")]),
        k.V1LoadBalancerIngress(hostname="lb.example")])))

api = k.ApiClient()
text = json.dumps([api.sanitize_for_serialization(pod), api.sanitize_for_serialization(svc)])
# The client writes UTC instants with a "+00:00" offset where the API writes "Z".
print(text.replace('+00:00"', 'Z"'))
