# station_dirs(<prefix> <config-var> <state-var>): the folders of an installed station for an
# install prefix, by GNUInstallDirs' rules (/usr gives /etc and /var, /opt/<x> gives /etc/opt/<x>
# and /var/opt/<x>, other prefixes their own etc/ and var/): installation.ini in
# <sysconfdir>/cardstation, the state in <localstatedir>/lib/cardstation.
include(GNUInstallDirs)

function(station_dirs prefix config_var state_var)
    set(CMAKE_INSTALL_PREFIX ${prefix})
    GNUInstallDirs_get_absolute_install_dir(config_dir CMAKE_INSTALL_SYSCONFDIR SYSCONFDIR)
    GNUInstallDirs_get_absolute_install_dir(state_dir CMAKE_INSTALL_LOCALSTATEDIR LOCALSTATEDIR)
    set(${config_var} ${config_dir}/cardstation PARENT_SCOPE)
    set(${state_var} ${state_dir}/lib/cardstation PARENT_SCOPE)
endfunction()
