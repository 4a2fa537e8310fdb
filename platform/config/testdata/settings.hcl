// comment
Kubeconfig = "/etc/kube/config"
requeue    = "90s"
dry-run    = true
workers    = 4
"metrics-address" = ":9090"

/* block
   comment */
log {
  Level = "debug"
  file {
    path = "/var/log/t.log"  # trailing
  }
}
