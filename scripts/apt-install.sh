# Sourced by the set-up scripts: apt_install PACKAGE [apt-get arguments...] installs one Debian
# package, updating the package lists once per run (APT_INSTALL_BY names the caller in its line).
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
apt_updated=0
apt_install() {
  if [ "$apt_updated" -eq 0 ]; then
    # An earlier installation cut short (a stopped run) leaves dpkg refusing every other one
    # until it is finished; finishing it is a no-op otherwise.
    $SUDO dpkg --configure -a
    $SUDO apt-get update -qq
    apt_updated=1
  fi
  echo "${APT_INSTALL_BY:-setup}: installing $1"
  $SUDO apt-get install -y -qq --no-install-recommends "$@"
}
